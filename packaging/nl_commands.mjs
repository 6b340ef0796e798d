// Writes help2man's include file for the node program's manual page: the hand-written
// sections of `base`, then a COMMANDS section made from the program's own help, command by
// command, so that every command it offers appears in the page without being listed here.
//
//   node nl_commands.mjs <nl> <base.h2m> <out.h2m>

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';

const [program, basePath, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error('usage: node nl_commands.mjs <nl> <base.h2m> <out.h2m>');
  process.exit(2);
}

const MAX_COMMANDS = 200; // the walk ends even if the help were to name itself

function help(path) {
  return execFileSync(program, [...path, '--help'], { encoding: 'utf8', env: { LANG: 'C' } });
}

// The help's sections ("Options:", "Subcommands:") as lists of entries: a name, and the text
// beside it or on the lines under it. The text starts in one column on every page; a name
// too long for its column has the text on the next line.
function sections(text) {
  const lines = text.split('\n');
  const columns = lines
    .map((line) => /^ {2}\S.*? {2,}(?=\S)/.exec(line)?.[0].length)
    .filter((column) => column !== undefined);
  const column = columns.length ? Math.min(...columns) : Infinity;
  const found = { usage: '', description: '', sections: {} };
  let current = null;
  for (const line of lines) {
    const heading = /^(\S[^:]*):$/.exec(line);
    if (line.startsWith('Usage: ')) {
      found.usage = line.slice('Usage: '.length).trim();
    } else if (heading) {
      current = found.sections[heading[1]] = [];
    } else if (current && /^ {2}\S/.test(line)) {
      const fits = line.length > column && line[column - 1] === ' ';
      current.push({
        name: (fits ? line.slice(0, column) : line).trim(),
        text: fits ? line.slice(column).trim() : '',
      });
    } else if (current && /^\s+\S/.test(line) && current.length) {
      const last = current[current.length - 1];
      last.text = `${last.text} ${line.trim()}`.trim();
    } else if (!current && !found.usage && line.trim()) {
      found.description = line.trim();
    }
  }
  return found;
}

const roff = (text) => text.replace(/\\/g, '\\e').replace(/^([.'])/, '\\&$1');
const roffOption = (text) => roff(text).replace(/-/g, '\\-');

const out = [readFileSync(basePath, 'utf8').trimEnd(), '', '[COMMANDS]'];
const queue = [[]];
let seen = 0;
while (queue.length) {
  const path = queue.shift();
  if (++seen > MAX_COMMANDS) throw new Error('the commands do not end');
  const page = sections(help(path));
  const commands = page.sections.Subcommands ?? [];
  queue.push(...commands.map((c) => [...path, c.name]));
  const options = (page.sections.Options ?? []).filter((o) => !/(^|,)--help\b/.test(o.name));
  // The program's own options are help2man's OPTIONS; a group with nothing of its own to say
  // is summed up by its commands.
  if (path.length === 0 || (commands.length && !options.length)) continue;
  out.push(`.SS "${roff(page.usage || ['nl', ...path].join(' '))}"`);
  if (page.description) out.push(roff(page.description));
  for (const option of options) {
    out.push('.TP', `.B ${roffOption(option.name)}`, roff(option.text));
  }
}
writeFileSync(outPath, `${out.join('\n')}\n`);
