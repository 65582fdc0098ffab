#!/usr/bin/perl
# Keeps the uploaded file under a fresh name next to this script and answers with a small page.
use strict;
use warnings;
use CGI;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
use File::Basename qw(dirname);
use File::Copy qw(move);

my $q = CGI->new;
if ($q->request_method eq 'GET') {
    print $q->header('text/html'), $q->start_html, $q->start_multipart_form,
        $q->filefield('file'), $q->submit, $q->end_form, $q->end_html;
    exit 0;
}
my $fh = $q->upload('file') or die "no file part\n";
my $tmp = $q->tmpFileName($fh);
my $dir = dirname(__FILE__);
my $target;
for (1 .. 1000) {
    $target = sprintf('%s/upload_%06d.dat', $dir, 100000 + int(rand(900000)));
    if (sysopen(my $claim, $target, O_WRONLY | O_CREAT | O_EXCL)) {
        close $claim;
        last;
    }
}
close $fh;
move($tmp, $target) or die "move: $!\n";
print $q->header('text/html'), "<html><body>Thank you</body></html>\r\n";
