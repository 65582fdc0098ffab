// Keeps the uploaded file under a fresh name next to this script and answers with a small page.
'use strict';
const fs = require('fs');
const path = require('path');
const busboy = require('busboy');

function openFreshName() {
  for (let i = 0; i < 1000; i++) {
    const key = 100000 + Math.floor(Math.random() * 900000);
    const target = path.join(__dirname, `upload_${key}.dat`);
    try {
      return fs.openSync(target, 'wx');
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
  }
  throw new Error('no free name');
}

if (process.env.REQUEST_METHOD === 'GET') {
  process.stdout.write(
      'Content-type: text/html\r\n\r\n<html><body><form method="post" ' +
      'enctype="multipart/form-data"><input type="file" name="file"><input type="submit">' +
      '</form></body></html>\r\n');
  return;
}
const bb = busboy({headers: {'content-type': process.env.CONTENT_TYPE}});
let written = Promise.resolve();
bb.on('file', (name, file) => {
  const out = fs.createWriteStream(null, {fd: openFreshName()});
  written = new Promise((resolve, reject) => {
    out.on('finish', resolve);
    out.on('error', reject);
  });
  file.pipe(out);
});
bb.on('close', () => {
  written.then(() => {
    process.stdout.write('Content-type: text/html\r\n\r\n<html><body>Thank you</body></html>\r\n');
  });
});
process.stdin.pipe(bb);
