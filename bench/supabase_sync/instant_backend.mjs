// A backend stand-in for the sync benchmark that answers at once: a
// conversation upload with the id of each posted contact (as the REST
// interface answers `Prefer: return=representation` with `select=id,contact_id`),
// 201 with no body to every other upload. Runs in its own process so that its
// work and memory stay out of the application's figures. Prints its port on
// standard output; ends when standard input closes.
import http from 'node:http';

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    if (req.method === 'POST' && req.url.startsWith('/rest/v1/local_conversations')) {
      const rows = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const body = JSON.stringify(rows.map((row) => ({
        id: `00000000-0000-4000-8000-${row.contact_id.slice(-12).padStart(12, '0')}`,
        contact_id: row.contact_id,
      })));
      res.writeHead(201, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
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
