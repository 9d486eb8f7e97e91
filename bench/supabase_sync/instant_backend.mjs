// A backend stand-in for the sync benchmark that answers at once: 201 to
// every upload, and to the conversation-id query a list that maps the
// benchmark's chats "+15550000001".."+15550000100" to ids. Runs in its own
// process so that its work and memory stay out of the application's figures.
// Prints its port on standard output; ends when standard input closes.
import http from 'node:http';

const rows = [];
for (let i = 1; i <= 100; i++) {
  const n = String(i).padStart(4, '0');
  rows.push({ id: `00000000-0000-4000-8000-00000000${n}`, contact_id: `+1555000${n}` });
}
const ids = JSON.stringify(rows);

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    if (req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(ids) });
      res.end(ids);
    } else {
      res.writeHead(201, { 'Content-Length': 0 });
      res.end();
    }
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.resume();
