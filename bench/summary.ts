// The one table every benchmark ends with: each figure beside its reference, the
// ratio between them and the goal, so that a reader sees at once what holds.
// Printed as a Markdown table (it pastes into notes as it is), preceded by what
// else the machine was doing, since every figure here is a share of two cores.

import { execFileSync } from "node:child_process";
import { cpus, loadavg } from "node:os";

/** A goal on the figure itself or on its ratio to the reference. */
export interface Goal {
  on: "ours" | "ratio";
  /** "at most" for times and memory, "at least" for rates. */
  bound: "at most" | "at least";
  value: number;
}

export interface Figure {
  figure: string;
  ours: number;
  unit: string;
  /** What ours is measured against, with its own name when that helps (e.g. "bare WebKitGTK window"). */
  reference?: { value: number; name?: string };
  goal?: Goal;
  /** Decimals shown for ours and the reference. */
  digits?: number;
}

export type Verdict = "met" | "MISSED" | "";

export function ratioOf(figure: Figure): number | undefined {
  return figure.reference && figure.reference.value !== 0
    ? figure.ours / figure.reference.value
    : undefined;
}

export function verdict(figure: Figure): Verdict {
  const { goal } = figure;
  if (!goal) return "";
  const value = goal.on === "ours" ? figure.ours : ratioOf(figure);
  if (value === undefined || !Number.isFinite(value)) return "MISSED";
  return (goal.bound === "at most" ? value <= goal.value : value >= goal.value)
    ? "met"
    : "MISSED";
}

function goalText(figure: Figure): string {
  const { goal } = figure;
  if (!goal) return "";
  const sign = goal.bound === "at most" ? "≤" : "≥";
  return goal.on === "ratio"
    ? `ratio ${sign} ${goal.value}`
    : `${sign} ${goal.value} ${figure.unit}`;
}

/** Other work on the machine while the figures were taken (a niced fuzzer, builds): it shifts every one. */
export function machineLoad(): string {
  let background = "nothing niced in the background";
  try {
    const niced = execFileSync("ps", ["-eo", "ni=,pcpu=,comm="], {
      encoding: "utf8",
    })
      .split("\n")
      .map((line) => line.trim().split(/\s+/))
      .filter(([ni, cpu]) => Number(ni) > 0 && Number(cpu) >= 10)
      .map(
        ([ni, cpu, name]) =>
          `${name} at nice ${ni} (${Number(cpu).toFixed(0)}% CPU)`,
      );
    if (niced.length > 0) background = `in the background: ${niced.join(", ")}`;
  } catch {
    background = "background unknown";
  }
  const [one, five] = loadavg();
  return `${cpus().length} cores, load ${one!.toFixed(2)} (1 min) / ${five!.toFixed(2)} (5 min); ${background}`;
}

export function formatSummary(title: string, figures: Figure[]): string {
  const header = ["figure", "ours", "reference", "ratio", "goal", ""];
  const rows = figures.map((f) => {
    const digits = f.digits ?? 1;
    const ratio = ratioOf(f);
    const reference = f.reference
      ? `${f.reference.value.toFixed(digits)} ${f.unit}${f.reference.name ? ` (${f.reference.name})` : ""}`
      : "";
    return [
      f.figure,
      `${f.ours.toFixed(digits)} ${f.unit}`,
      reference,
      ratio === undefined ? "" : `${ratio.toFixed(2)}×`,
      goalText(f),
      verdict(f),
    ];
  });
  const widths = header.map((h, i) =>
    Math.max(h.length, ...rows.map((r) => r[i]!.length)),
  );
  const line = (cells: string[]) =>
    `| ${cells.map((c, i) => c.padEnd(widths[i]!)).join(" | ")} |`;
  return [
    `## ${title}`,
    "",
    `(${machineLoad()})`,
    "",
    line(header),
    line(widths.map((w) => "-".repeat(w))),
    ...rows.map(line),
  ].join("\n");
}

export function printSummary(title: string, figures: Figure[]): void {
  console.log(`\n${formatSummary(title, figures)}\n`);
}
