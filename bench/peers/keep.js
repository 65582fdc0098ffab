// Shared by the Node peers: streams a multipart body through busboy and keeps its file part under
// a fresh name claimed exclusively in a folder.
'use strict';
const fs = require('fs');
const path = require('path');
const busboy = require('busboy');

function openFreshName(folder) {
  for (let i = 0; i < 1000; i++) {
    const key = 100000 + Math.floor(Math.random() * 900000);
    try {
      return fs.openSync(path.join(folder, `upload_${key}.dat`), 'wx');
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
  }
  throw new Error('no free name');
}

// Calls done(error) once the body has been read and the kept file is on disk.
function keepUpload(contentType, input, folder, done) {
  const bb = busboy({headers: {'content-type': contentType}});
  let written = Promise.resolve();
  bb.on('file', (name, file) => {
    const out = fs.createWriteStream(null, {fd: openFreshName(folder)});
    written = new Promise((resolve, reject) => {
      out.on('finish', resolve);
      out.on('error', reject);
    });
    file.pipe(out);
  });
  bb.on('error', done);
  bb.on('close', () => written.then(() => done(null), done));
  input.pipe(bb);
}

module.exports = {keepUpload};
