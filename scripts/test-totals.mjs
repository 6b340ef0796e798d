#!/usr/bin/env node
// The test command's closing line, "tests: N passed, M failed, K skipped", from the runners'
// machine-readable results: CTest's JUnit file and Vitest's JSON report.
//
//   node scripts/test-totals.mjs <ctest-junit.xml> <vitest.json>
//
// A missing or unreadable file counts as a suite that ran nothing. CTest's own verdict is kept:
// a test it skipped (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) is a skip, one it could not run
// (no executable, a failed fixture) is a failure, and a disabled test is not counted.
import { readFileSync } from 'node:fs';

const [junitFile, vitestFile] = process.argv.slice(2);
const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
};

const totals = { passed: 0, failed: 0, skipped: 0 };

const junit = read(junitFile) ?? '';
for (const [, attributes, body] of junit.matchAll(
  /<testcase\b([^>]*?)(?:\/>|>([\s\S]*?)<\/testcase>)/g,
)) {
  const status = /\bstatus="([^"]*)"/.exec(attributes)?.[1];
  if (status === 'run') totals.passed += 1;
  else if (status === 'fail') totals.failed += 1;
  else if (status === 'notrun') {
    const reason = /<skipped\b[^>]*\bmessage="([^"]*)"/.exec(body ?? '')?.[1] ?? '';
    if (reason.startsWith('SKIP_')) totals.skipped += 1;
    else totals.failed += 1;
  }
}

const vitestText = read(vitestFile);
if (vitestText) {
  try {
    const report = JSON.parse(vitestText);
    totals.passed += report.numPassedTests ?? 0;
    totals.failed += report.numFailedTests ?? 0;
    totals.skipped += report.numPendingTests ?? 0;
  } catch {
    // A report cut short is a suite that ran nothing; its failure is reported on its own.
  }
}

console.log(`tests: ${totals.passed} passed, ${totals.failed} failed, ${totals.skipped} skipped`);
