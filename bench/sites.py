"""The web servers of the end-to-end bench, each configured the way a site runs it and started on
a free loopback port inside the bench's work folder. Every row is one handler behind one server:
it has a site folder (where the handler keeps the upload as upload_NNNNNN.dat) and a temporary
folder of its own. Nothing outside the work folder is read or written but the servers' own
installed files."""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "servers"))
from harness import PATH_ENV, free_port, port_open, wait_until  # noqa: E402
from servers import apache_head  # noqa: E402

AS_ROOT = os.geteuid() == 0
# Apache and php-fpm never run their workers as root: started as root, they run them as this user.
WORKER_USER = "www-data"
# The upload limits every server and PHP had to be given for a 1 GiB file part.
MAX_BODY = "2G"


class Row:
    """One handler behind one server: its URL path, site folder and temporary folder."""

    def __init__(self, work, key, name, worker_owned):
        self.key, self.name = key, name
        self.site = os.path.join(work, "sites", key)
        self.tmp = os.path.join(work, "tmp", key)
        self.path = f"/{key}/"
        self.url = None
        for folder in (self.site, self.tmp):
            os.makedirs(folder)
            if worker_owned and AS_ROOT:
                user = pwd.getpwnam(WORKER_USER)
                os.chown(folder, user.pw_uid, user.pw_gid)

    def kept(self):
        return sorted(os.path.join(self.site, n) for n in os.listdir(self.site)
                      if n.startswith("upload_") and n.endswith(".dat"))


class Process:
    """A started server process; stop() ends it with its whole process group."""

    def __init__(self, argv, log, cwd, env=None, stdin=subprocess.DEVNULL):
        with open(log, "ab") as out:
            self.popen = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=out,
                                          cwd=cwd, env=env or {"PATH": PATH_ENV},
                                          start_new_session=True)

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
        try:
            self.popen.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Server:
    """A server with its configuration, logs and body buffers in conf/; rows are its handlers."""

    name = ""

    def __init__(self, work):
        self.work = work
        self.conf = os.path.join(work, "conf", self.name)
        os.makedirs(self.conf)
        self.port = None
        self.rows = []
        self.processes = []

    def file(self, name, text):
        path = os.path.join(self.conf, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def spawn(self, argv, env=None):
        log = os.path.join(self.conf, os.path.basename(argv[0]) + ".log")
        self.processes.append(Process(argv, log, self.conf, env))

    def start(self):
        """Listens on a free port; tries again on another when one was taken meanwhile."""
        for _ in range(3):
            self.port = free_port()
            self.launch()
            if wait_until(lambda: port_open(self.port) or not self.alive(), 20) and self.alive():
                break
            self.stop()
        else:
            raise RuntimeError(f"{self.name} did not start; see {self.conf}")
        for row in self.rows:
            row.url = f"http://127.0.0.1:{self.port}{row.path}{self.script(row)}"

    def script(self, row):
        return ""

    def alive(self):
        return all(p.alive() for p in self.processes)

    def stop(self):
        for process in reversed(self.processes):
            process.stop()
        self.processes = []


def program_row(work, key, name, program, worker_owned=False):
    row = Row(work, key, name, worker_owned)
    target = os.path.join(row.site, "upload.cgi")
    shutil.copy(program, target)
    os.chmod(target, 0o755)
    return row


def start_responders(server, row, count, managed=False):
    """count programs of row as FastCGI responders on one listening socket, as spawn-fcgi -F
    starts them, or with managed one program that manages up to count workers of its own
    (PARCELGATE_RESPONDERS); returns the socket's path."""
    path = os.path.join(server.conf, f"{row.key}.sock")
    if os.path.exists(path):
        os.remove(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1024)
    try:
        env = {"PATH": PATH_ENV, "TMPDIR": row.tmp}
        if managed:
            env["PARCELGATE_RESPONDERS"] = str(count)
        for _ in range(1 if managed else count):
            server.processes.append(Process(
                [os.path.join(row.site, "upload.cgi")], os.path.join(server.conf, f"{row.key}.log"),
                row.site, env, stdin=listener))
    finally:
        listener.close()
    return path


def php_row(work, key, name):
    row = Row(work, key, name, worker_owned=True)
    target = os.path.join(row.site, "upload.php")
    shutil.copy(os.path.join(HERE, "peers", "upload.php"), target)
    os.chmod(target, 0o644)
    return row


def php_fpm():
    """Debian's php-fpm binary (php-fpmX.Y) and the php.ini that its service would load."""
    found = sorted(glob.glob("/usr/sbin/php-fpm*"))
    if not found:
        raise RuntimeError("php-fpm is not installed")
    version = os.path.basename(found[-1])[len("php-fpm"):]
    return found[-1], f"/etc/php/{version}/fpm/php.ini"


class PhpFpm(Server):
    """One php-fpm master with a pool per web server, each with its own socket and upload folder.
    The php.ini is Debian's for php-fpm; only the two upload limits are raised."""

    name = "php-fpm"

    def __init__(self, work, workers):
        super().__init__(work)
        self.workers = workers
        self.pools = {}

    def pool(self, row):
        socket = os.path.join(self.conf, f"{row.key}.sock")
        self.pools[row.key] = (row, socket)
        return socket

    def pool_text(self, key, row, socket):
        user = f"user = {WORKER_USER}\ngroup = {WORKER_USER}\n" if AS_ROOT else ""
        return f"""[{key}]
{user}listen = {socket}
listen.mode = 0666
pm = static
pm.max_children = {self.workers}
php_admin_value[upload_tmp_dir] = {row.tmp}
php_admin_value[post_max_size] = {MAX_BODY}
php_admin_value[upload_max_filesize] = {MAX_BODY}
"""

    def start(self):
        pools = "".join(self.pool_text(k, row, sock) for k, (row, sock) in self.pools.items())
        conf = self.file("php-fpm.conf", f"""[global]
pid = {self.conf}/php-fpm.pid
error_log = {self.conf}/error.log
daemonize = no
{pools}""")
        binary, ini = php_fpm()
        self.spawn([binary, "--nodaemonize", "--fpm-config", conf, "-c", ini])
        sockets = [sock for _, sock in self.pools.values()]
        if not wait_until(lambda: all(map(os.path.exists, sockets)) or not self.alive(), 20) \
                or not self.alive():
            raise RuntimeError(f"php-fpm did not start; see {self.conf}")


class NodeServer(Server):
    """The Node upload server (bench/peers/upload-server.js), listening on its own port."""

    name = "node"

    def __init__(self, work):
        super().__init__(work)
        self.row = Row(work, "nginx-node", "nginx proxy_pass, Node busboy", worker_owned=False)

    def launch(self):
        env = {"PATH": PATH_ENV, "NODE_PATH": os.path.join(HERE, "node_modules")}
        self.spawn(["node", os.path.join(HERE, "peers", "upload-server.js"), str(self.port),
                    self.row.site], env)


class Apache(Server):
    """Apache with the event MPM: the program through mod_cgid, PHP through proxy_fcgi to
    php-fpm (the SetHandler form of Debian's php-fpm configuration)."""

    name = "apache"

    def __init__(self, work, program, fpm):
        super().__init__(work)
        self.cgi = program_row(work, "apache-cgid", "Apache mod_cgid, parcelgate", program, True)
        self.php = php_row(work, "apache-php", "Apache proxy_fcgi, php-fpm")
        self.php_socket = fpm.pool(self.php)
        self.rows = [self.cgi, self.php]

    def script(self, row):
        return "upload.cgi" if row is self.cgi else "upload.php"

    def launch(self):
        modules = ("mpm_event", "authz_core", "mime", "env", "cgid", "proxy", "proxy_fcgi")
        user = f"User {WORKER_USER}\nGroup {WORKER_USER}\n" if AS_ROOT else ""
        sites = os.path.join(self.work, "sites")
        conf = self.file("httpd.conf", apache_head(self.conf, self.port, modules) + f"""\
ScriptSock {self.conf}/cgid.sock
{user}LimitRequestBody 0
DocumentRoot {sites}
<Directory {sites}>
  Require all denied
</Directory>
<Directory {self.cgi.site}>
  Options +ExecCGI
  AddHandler cgi-script .cgi
  SetEnv TMPDIR {self.cgi.tmp}
  Require all granted
</Directory>
<Directory {self.php.site}>
  Require all granted
  <FilesMatch "\\.php$">
    SetHandler "proxy:unix:{self.php_socket}|fcgi://localhost"
  </FilesMatch>
</Directory>
""")
        self.spawn(["apache2", "-f", conf, "-DFOREGROUND"])


UNBUFFERED = "      fastcgi_request_buffering off;\n"


class Nginx(Server):
    """nginx with its default body buffering: the program through fcgiwrap, PHP through
    fastcgi_pass to php-fpm, Node through proxy_pass, and the program as a FastCGI responder (as
    many processes as php-fpm has children) through fastcgi_pass as PHP is. One more row of each
    kind of the program turns nginx's request buffering off, to show what the buffering costs.
    With managed, each FastCGI row has a twin served by one program that manages as many workers
    of its own (PARCELGATE_RESPONDERS), so that the two are timed in the same rounds."""

    name = "nginx"

    def __init__(self, work, program, fpm, node, workers, managed=False):
        super().__init__(work)
        self.workers = workers
        self.cgi = program_row(work, "nginx-cgi", "nginx + fcgiwrap, parcelgate", program)
        self.unbuffered = program_row(work, "nginx-cgi-unbuffered",
                                      "nginx + fcgiwrap unbuffered, parcelgate", program)
        self.fastcgi = program_row(work, "nginx-fastcgi", "nginx, parcelgate FastCGI", program)
        self.fastcgi_unbuffered = program_row(work, "nginx-fastcgi-unbuffered",
                                              "nginx unbuffered, parcelgate FastCGI", program)
        self.responders = [(self.fastcgi, "", False), (self.fastcgi_unbuffered, UNBUFFERED, False)]
        if managed:
            self.responders += [
                (program_row(work, "nginx-fastcgi-managed", "nginx, parcelgate FastCGI managed",
                             program), "", True),
                (program_row(work, "nginx-fastcgi-unbuffered-managed",
                             "nginx unbuffered, parcelgate FastCGI managed", program),
                 UNBUFFERED, True)]
        self.php = php_row(work, "nginx-php", "nginx, php-fpm")
        self.php_socket = fpm.pool(self.php)
        self.node = node
        self.rows = [self.cgi, self.unbuffered, *(r[0] for r in self.responders), self.php,
                     node.row]
        self.fcgiwrap_socket = os.path.join(self.conf, "fcgiwrap.sock")

    def script(self, row):
        if row in (self.cgi, self.unbuffered, *(r[0] for r in self.responders)):
            return "upload.cgi"
        return "upload.php" if row is self.php else ""

    def cgi_location(self, row, extra=""):
        return f"""    location ^~ {row.path} {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_param TMPDIR {row.tmp};
      fastcgi_pass unix:{self.fcgiwrap_socket};
{extra}    }}
"""

    def launch(self):
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if AS_ROOT else ""
        temp_paths = "".join(f"  {kind}_temp_path {self.conf}/{kind};\n"
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        locations = self.cgi_location(self.cgi) + self.cgi_location(
            self.unbuffered, "      fastcgi_request_buffering off;\n")
        for row, extra, managed in self.responders:
            sock = start_responders(self, row, self.workers, managed)
            locations += f"""    location ^~ {row.path} {{
      include /etc/nginx/fastcgi_params;
      fastcgi_pass unix:{sock};
{extra}    }}
"""
        conf = self.file("nginx.conf", f"""{user}daemon off;
worker_processes auto;
pid {self.conf}/nginx.pid;
error_log {self.conf}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
{temp_paths}  client_max_body_size {MAX_BODY};
  server {{
    listen 127.0.0.1:{self.port};
    root {self.work}/sites;
    location / {{ return 404; }}
{locations}    location ^~ {self.php.path} {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_pass unix:{self.php_socket};
    }}
    location ^~ {self.node.row.path} {{
      proxy_pass http://127.0.0.1:{self.node.port};
    }}
  }}
}}
""")
        if os.path.exists(self.fcgiwrap_socket):
            os.remove(self.fcgiwrap_socket)
        self.spawn(["fcgiwrap", "-c", str(self.workers), "-s", f"unix:{self.fcgiwrap_socket}"])
        wait_until(lambda: os.path.exists(self.fcgiwrap_socket), 10)
        self.spawn(["nginx", "-p", self.conf, "-e", f"{self.conf}/error.log", "-c", conf])


class Lighttpd(Server):
    """lighttpd with mod_cgi; by default it takes the whole body into server.upload-dirs first."""

    name = "lighttpd"

    def __init__(self, work, program):
        super().__init__(work)
        self.cgi = program_row(work, "lighttpd-cgi", "lighttpd mod_cgi, parcelgate", program)
        self.fastcgi = program_row(work, "lighttpd-fastcgi", "lighttpd mod_fastcgi, parcelgate",
                                   program)
        self.rows = [self.cgi, self.fastcgi]

    def script(self, row):
        return "upload.cgi"

    def launch(self):
        body = os.path.join(self.conf, "body")
        os.makedirs(body, exist_ok=True)
        conf = self.file("lighttpd.conf", f"""server.document-root = "{self.work}/sites"
server.bind = "127.0.0.1"
server.port = {self.port}
server.modules = ("mod_setenv", "mod_cgi", "mod_fastcgi")
server.upload-dirs = ("{body}")
server.errorlog = "{self.conf}/error.log"
server.pid-file = "{self.conf}/lighttpd.pid"
$HTTP["url"] =~ "^{self.cgi.path}" {{
  cgi.assign = (".cgi" => "")
  setenv.add-environment = ("TMPDIR" => "{self.cgi.tmp}")
}}
fastcgi.server = ("{self.fastcgi.path}upload.cgi" => ((
  "socket" => "{self.conf}/fastcgi.sock",
  "bin-path" => "{self.fastcgi.site}/upload.cgi",
  "bin-environment" => ("TMPDIR" => "{self.fastcgi.tmp}"),
  "max-procs" => {os.cpu_count()},
  "check-local" => "disable"
)))
""")
        self.spawn(["lighttpd", "-D", "-f", conf])


class Sites:
    """Every server of the bench, started in dependency order and stopped in reverse."""

    def __init__(self, work, program, workers, managed=False):
        # Apache's and php-fpm's workers must reach their folders inside the work folder.
        os.chmod(work, 0o755)
        self.fpm = PhpFpm(work, workers)
        self.node = NodeServer(work)
        self.apache = Apache(work, program, self.fpm)
        self.nginx = Nginx(work, program, self.fpm, self.node, workers, managed)
        self.lighttpd = Lighttpd(work, program)
        self.order = [self.fpm, self.node, self.apache, self.nginx, self.lighttpd]

    def groups(self):
        """The process groups of every server: each started process leads one."""
        return {p.popen.pid for server in self.order for p in server.processes}

    def print_logs(self, lines=20):
        """The last lines of every server's logs, for a run that failed."""
        for server in self.order:
            for name in sorted(os.listdir(server.conf)):
                if name.endswith(".log"):
                    with open(os.path.join(server.conf, name), errors="replace") as f:
                        tail = f.readlines()[-lines:]
                    print(f"== {server.name}/{name}", *tail, sep="", file=sys.stderr)

    def rows(self):
        return [*self.apache.rows, *self.nginx.rows, *self.lighttpd.rows]

    def start(self):
        for server in self.order:
            server.start()

    def stop(self):
        for server in reversed(self.order):
            server.stop()
