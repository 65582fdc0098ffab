<?php
// Keeps the uploaded file under a fresh name next to this script and answers with a small page.
$dir = __DIR__;
if ($_SERVER['REQUEST_METHOD'] === 'GET') {
    echo "<html><body><form method=\"post\" enctype=\"multipart/form-data\">",
        "<input type=\"file\" name=\"file\"><input type=\"submit\"></form></body></html>\r\n";
    exit(0);
}
$upload = $_FILES['file'] ?? null;
if ($upload === null || $upload['error'] !== UPLOAD_ERR_OK) {
    echo "<html><body>upload failed</body></html>\r\n";
    exit(1);
}
for ($i = 0; $i < 1000; $i++) {
    $target = sprintf('%s/upload_%06d.dat', $dir, random_int(100000, 999999));
    $claim = @fopen($target, 'x');
    if ($claim !== false) {
        fclose($claim);
        break;
    }
}
if (!move_uploaded_file($upload['tmp_name'], $target)) exit(1);
echo "<html><body>Thank you</body></html>\r\n";
