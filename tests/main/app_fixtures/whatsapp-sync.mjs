// Plays the WhatsApp bridge for the application test: reports the settings of
// its first input line, then a run of numbered status events, then stays
// alive until killed.
import readline from "node:readline";

const write = (type, data) => process.stdout.write(JSON.stringify({ type, data }) + "\n");
const input = readline.createInterface({ input: process.stdin });
input.once("line", (line) => {
  const { url, key, userId } = JSON.parse(line);
  write("qr", { url, key, userId });
  for (let i = 0; i < 100; i++) write("status", i);
  process.stderr.write("fake bridge ready\n");
});
setInterval(() => {}, 1000);
