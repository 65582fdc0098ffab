// Keeps the uploaded file under a fresh name next to this script and answers with a small page.
'use strict';
const {keepUpload} = require('./keep');

if (process.env.REQUEST_METHOD === 'GET') {
  process.stdout.write(
      'Content-type: text/html\r\n\r\n<html><body><form method="post" ' +
      'enctype="multipart/form-data"><input type="file" name="file"><input type="submit">' +
      '</form></body></html>\r\n');
  return;
}
keepUpload(process.env.CONTENT_TYPE, process.stdin, __dirname, (error) => {
  if (error) throw error;
  process.stdout.write('Content-type: text/html\r\n\r\n<html><body>Thank you</body></html>\r\n');
});
