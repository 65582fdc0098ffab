// An upload server as a Node site runs one behind a proxy: each POST's file part is streamed
// through busboy into a fresh name in FOLDER, and the answer is a small page.
// Usage: node upload-server.js PORT FOLDER
'use strict';
const http = require('http');
const {keepUpload} = require('./keep');

const [port, folder] = process.argv.slice(2);

http.createServer((req, res) => {
  if (req.method !== 'POST') {
    res.writeHead(405).end();
    return;
  }
  keepUpload(req.headers['content-type'], req, folder, (error) => {
    res.writeHead(error ? 500 : 200, {'Content-Type': 'text/html'});
    res.end(error ? '<html><body>upload failed</body></html>\r\n' :
                    '<html><body>Thank you</body></html>\r\n');
  });
}).listen(Number(port), '127.0.0.1');
