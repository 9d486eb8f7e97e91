// Plays the WhatsApp bridge for the application test: reports its arguments,
// then a run of numbered status events, then stays alive until killed.
const [, , url, key, userId] = process.argv;
const write = (type, data) => process.stdout.write(JSON.stringify({ type, data }) + "\n");
write("qr", { url, key, userId });
for (let i = 0; i < 100; i++) write("status", i);
process.stderr.write("fake bridge ready\n");
setInterval(() => {}, 1000);
