// The reference for the cloud copy's history upload: the same message rows,
// in the same pages, posted one page after the other by a plain script on
// one kept-alive connection, each page a plain insert.
//
//   node post_pages.mjs <url> <anon key> <token> < pages.jsonl
// One JSON array of rows per input line. Prints the seconds the posts took.
import { createInterface } from 'node:readline';

const [url, key, token] = process.argv.slice(2);
const pages = [];
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim()) pages.push(line);
}
const started = process.hrtime.bigint();
for (const body of pages) {
  const answer = await fetch(`${url}/rest/v1/local_messages`, {
    method: 'POST',
    headers: {
      apikey: key,
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Prefer: 'return=minimal',
    },
    body,
  });
  if (answer.status < 200 || answer.status > 299) {
    console.error(`refused: ${answer.status} ${await answer.text()}`);
    process.exit(1);
  }
  await answer.arrayBuffer();
}
console.log(Number(process.hrtime.bigint() - started) / 1e9);
