"""The web servers under test. Each one gets its own folder: www/ holds the program as upload.cgi
and the companion as upload.vbs, tmp/ is the program's TMPDIR, server/ holds the generated
configuration, logs and the server's own buffers. Servers listen on a free loopback port."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess

from harness import PATH_ENV, free_port, port_open, wait_until

AS_ROOT = os.geteuid() == 0
UNRESERVED = re.compile(rb"%(4[1-9A-F]|5[0-9A]|6[1-9A-F]|7[0-9A]|3[0-9]|2D|2E|5F|7E)")


class Server:
    name = ""
    binary = ""
    # Whether the server hands the body on while it arrives (True) or takes it whole first.
    streams_body = False
    # Whether the program stays running between requests (a FastCGI responder) instead of
    # ending with each.
    resident = False

    def __init__(self, root, program, companion):
        self.root = root
        self.site = os.path.join(root, "www")
        self.tmpdir = os.path.join(root, "tmp")
        self.conf = os.path.join(root, "server")
        self.program = os.path.join(self.site, "upload.cgi")
        # The resumable mode's uploads folder: by default a folder named after the program.
        self.uploads = os.path.join(self.site, "upload")
        self.port = None
        self.processes = []
        # Lines a test adds to the configuration: Apache's and lighttpd's at its end, nginx's
        # in its server block.
        self.added_config = ""
        for folder in (self.site, self.tmpdir, self.conf):
            os.makedirs(folder)
        shutil.copy(program, self.program)
        shutil.copy(companion, os.path.join(self.site, "upload.vbs"))
        for script in ("upload.cgi", "upload.vbs"):
            os.chmod(os.path.join(self.site, script), 0o755)

    @classmethod
    def installed(cls):
        return shutil.which(cls.binary, path=PATH_ENV) is not None

    def enable_resumable(self, folder="", expire="", limits=(), keys=()):
        """Writes the settings file that turns the resumable mode on, with its uploads folder
        (made here when given), expiry when given, the further [resumable] keys of keys and the
        [limits] keys of limits, each pairs of name and value."""
        lines = ["[resumable]", "Enabled = yes"]
        lines.extend(f"{name} = {value}" for name, value in keys)
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.own(folder)
            self.uploads = folder
            lines.append(f"Folder = {folder}")
        if expire:
            lines.append(f"ExpireAfter = {expire}")
        if limits:
            lines.append("[limits]")
            lines.extend(f"{name} = {value}" for name, value in limits)
        write_text(os.path.join(self.site, "upload.ini"), "".join(f"{line}\n" for line in lines))

    def own(self, folder):
        """Lets the account that runs the CGI write folder; the same account as here but for
        Apache run as root."""

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def query_seen(self, query):
        """The query string that reaches the companion for this redirect query."""
        return query

    def start(self):
        for _ in range(3):
            self.port = free_port()
            self.write_config()
            self.launch()
            if wait_until(lambda: port_open(self.port) or not self.alive(), 15) and self.alive():
                return
            self.stop()
        raise AssertionError(f"{self.name} did not start; see {self.conf}")

    def spawn(self, argv, log, env=None):
        with open(os.path.join(self.conf, log), "ab") as out:
            self.processes.append(subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, cwd=self.conf,
                env=env or {"PATH": PATH_ENV}, start_new_session=True))

    def alive(self):
        return all(p.poll() is None for p in self.processes)

    def stop(self):
        """Ends each started process with its whole process group (fcgiwrap's children, say)."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.processes = []

    def config_path(self, name):
        return os.path.join(self.conf, name)

    def write(self, name, text):
        write_text(self.config_path(name), text)


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class Apache(Server):
    binary = "apache2"
    streams_body = True

    def __init__(self, root, program, companion, module="cgid", mpm="event"):
        super().__init__(root, program, companion)
        self.module, self.mpm = module, mpm
        self.name = f"apache ({self.mpm}, mod_{self.module})"
        if AS_ROOT:
            # Apache will not serve as root: its children run as www-data, which must be able
            # to write the program's folder and its temporary directory.
            os.chmod(root, 0o755)
            for folder in (self.site, self.tmpdir):
                self.own(folder)

    def own(self, folder):
        if AS_ROOT:
            user = pwd.getpwnam("www-data")
            for path in [folder] + [os.path.join(folder, n) for n in os.listdir(folder)]:
                os.chown(path, user.pw_uid, user.pw_gid)

    def write_config(self):
        user = "User www-data\nGroup www-data\n" if AS_ROOT else ""
        modules = (f"mpm_{self.mpm}", "authz_core", "mime", "env", self.module)
        sock = f"ScriptSock {self.conf}/cgid.sock\n" if self.module == "cgid" else ""
        self.write("httpd.conf", apache_head(self.conf, self.port, modules) + f"""\
{sock}{user}DocumentRoot {self.site}
<Directory {self.site}>
  Options +ExecCGI
  AddHandler cgi-script .cgi .vbs
  SetEnv TMPDIR {self.tmpdir}
  Require all granted
  <FilesMatch "\\.(dat|htm|html|ini)$">
    Require all denied
  </FilesMatch>
</Directory>
""" + self.added_config)

    def launch(self):
        self.spawn(["apache2", "-f", self.config_path("httpd.conf"), "-DFOREGROUND"], "apache.log")


def apache_head(conf, port, modules):
    """The opening of an httpd.conf that keeps everything of the server in conf: where it
    listens, its logs, pid, mutexes and sockets, and the modules it loads."""
    load = "".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so\n" for m in modules)
    return f"""ServerRoot {conf}
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {conf}/httpd.pid
ErrorLog {conf}/error.log
LogLevel warn
DefaultRuntimeDir {conf}
Mutex file:{conf}
TypesConfig /dev/null
{load}"""


class Lighttpd(Server):
    name = "lighttpd (mod_cgi)"
    binary = "lighttpd"

    def query_seen(self, query):
        # lighttpd decodes the escapes of unreserved characters before the CGI sees the query.
        return UNRESERVED.sub(lambda m: bytes([int(m.group(1), 16)]), query)

    def write_config(self):
        os.makedirs(self.config_path("body"), exist_ok=True)
        self.write("lighttpd.conf", f"""server.document-root = "{self.site}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.modules = ("mod_access", "mod_setenv", "mod_cgi")
server.upload-dirs = ("{self.conf}/body")
server.errorlog = "{self.conf}/error.log"
server.pid-file = "{self.conf}/lighttpd.pid"
cgi.assign = (".cgi" => "", ".vbs" => "")
setenv.add-environment = ("TMPDIR" => "{self.tmpdir}")
url.access-deny = (".dat", ".htm", ".html", ".ini")
""" + self.added_config)

    def launch(self):
        self.spawn(["lighttpd", "-D", "-f", self.config_path("lighttpd.conf")], "lighttpd.log")


def nginx_head(conf, workers):
    """The start of an nginx configuration of its own in conf, to the open http block: every
    temporary folder, the pid and the error log in conf, and the user that runs it named when it
    runs as root (nginx would take nobody and give it Debian's folders)."""
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if AS_ROOT else ""
    temp_paths = "".join(f"  {kind}_temp_path {conf}/{kind};\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""{user}daemon off;
worker_processes {workers};
pid {conf}/nginx.pid;
error_log {conf}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
{temp_paths}"""


class Nginx(Server):
    name = "nginx + fcgiwrap"
    binary = "nginx"

    @classmethod
    def installed(cls):
        return super().installed() and shutil.which("fcgiwrap", path=PATH_ENV) is not None

    def write_config(self):
        self.write("nginx.conf", nginx_head(self.conf, 2) + f"""  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{self.port};
    root {self.site};
{self.added_config}    location ~ \\.(dat|htm|html|ini)$ {{ return 404; }}
    location ~ \\.(cgi|vbs)(/|$) {{
      # The resumable mode names an upload by the path after the program.
      fastcgi_split_path_info ^(.+\\.(?:cgi|vbs))(/.*)$;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_param PATH_INFO $fastcgi_path_info;
      fastcgi_param TMPDIR {self.tmpdir};
      fastcgi_pass unix:{self.conf}/fcgiwrap.sock;
    }}
  }}
}}
""")

    def launch(self):
        sock = self.config_path("fcgiwrap.sock")
        if os.path.exists(sock):
            os.remove(sock)
        # -f hands the program's standard error to nginx, which writes it to its error log.
        self.spawn(["fcgiwrap", "-f", "-c", "8", "-s", f"unix:{sock}"], "fcgiwrap.log")
        wait_until(lambda: os.path.exists(sock), 10)
        self.spawn(["nginx", "-p", self.conf, "-e", self.config_path("error.log"),
                    "-c", self.config_path("nginx.conf")], "nginx.log")


class FrontProxy(Server):
    """nginx in front of a server of the program, with the front-proxy configuration of
    docs/resumable.md: the program under /api/tus (its PublicUrl) and its folder, where the
    companion lies, under /api/. The block's backend, http://127.0.0.1:8081/cgi-bin/, becomes
    the folder of the program under test."""

    name = "nginx front proxy"
    PUBLIC_PATH = "/api/tus"
    DOC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "docs", "resumable.md")

    def __init__(self, root, backend_url):
        # No site of its own: it only passes requests on.
        self.conf = root
        self.backend_url = backend_url
        self.port = None
        self.processes = []
        os.makedirs(root)

    @staticmethod
    def snippet():
        """The nginx block of the documentation that passes /api/tus on."""
        with open(FrontProxy.DOC, encoding="utf-8") as f:
            blocks = re.findall(r"^```nginx\n(.*?)^```", f.read(), re.S | re.M)
        return next(b for b in blocks if "location /api/tus" in b)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def write_config(self):
        server = self.snippet().replace("listen 8080;", f"listen 127.0.0.1:{self.port};")
        server = server.replace("http://127.0.0.1:8081/cgi-bin/", self.backend_url)
        self.write("nginx.conf", nginx_head(self.conf, 1) + server + "}\n")

    def launch(self):
        self.spawn(["nginx", "-p", self.conf, "-e", self.config_path("error.log"),
                    "-c", self.config_path("nginx.conf")], "nginx.log")


class FastCgiPool:
    """What spawn-fcgi -F does, kept in this process so that the test sees every program: one
    listening Unix socket and count programs with it as their standard input, with the further
    environment entries of env (PARCELGATE_RESPONDERS, say)."""

    def __init__(self, server, count, env=None):
        self.server, self.count = server, count
        self.env = env or {}
        self.sock = server.config_path("parcelgate.sock")

    def launch(self):
        if os.path.exists(self.sock):
            os.remove(self.sock)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.sock)
        os.chmod(self.sock, 0o666)
        listener.listen(128)
        env = {**self.env, "PATH": PATH_ENV, "TMPDIR": self.server.tmpdir}
        try:
            for _ in range(self.count):
                with open(self.server.config_path("parcelgate.log"), "ab") as err:
                    self.server.processes.append(subprocess.Popen(
                        [self.server.program], stdin=listener, stdout=subprocess.DEVNULL,
                        stderr=err, cwd=self.server.site, env=env, start_new_session=True))
        finally:
            listener.close()


class NginxFastCgi(Nginx):
    """nginx straight to the program as a FastCGI responder on a socket of its own, the body
    streamed as it arrives (256 KiB at a time, as docs/deploy.md sets), connections kept; the
    companion still through fcgiwrap. Each worker
    keeps at most 2 idle connections and 8 programs serve 2 workers, so that a program is always
    free for a new connection while others wait on kept ones."""

    name = "nginx (FastCGI)"
    streams_body = True
    resident = True

    def write_config(self):
        super().write_config()
        self.pool = FastCgiPool(self, 8)
        config = read_text(self.config_path("nginx.conf"))
        upstream = f"  upstream parcelgate {{ server unix:{self.pool.sock}; keepalive 2; }}\n"
        config = config.replace("  server {\n", upstream + "  server {\n", 1)
        program = f"""    location ~ \\.cgi(/|$) {{
      fastcgi_split_path_info ^(.+\\.cgi)(/.*)$;
      include /etc/nginx/fastcgi_params;
      fastcgi_param PATH_INFO $fastcgi_path_info;
      fastcgi_keep_conn on;
      fastcgi_request_buffering off;
      client_body_buffer_size 256k;
      fastcgi_pass parcelgate;
    }}
"""
        config = config.replace("    location ~ \\.(cgi|vbs)(/|$) {", program +
                                "    location ~ \\.vbs(/|$) {", 1)
        self.write("nginx.conf", config)

    def launch(self):
        self.pool.launch()
        super().launch()


class NginxFastCgiRecipe(Nginx):
    """The Debian 12 recipe "nginx with the program as a FastCGI responder" of docs/deploy.md as
    it stands: its nginx site and the spawn-fcgi command and environment of its unit, with the
    paths of this folder (the site under /upload/ of a root of its own, the sockets in server/)
    and the port under test. The companion's fcgiwrap is not started: the cases that use this
    server follow no redirect."""

    name = "nginx (FastCGI, Debian 12 recipe)"
    streams_body = True
    resident = True
    DOC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "docs", "deploy.md")

    def __init__(self, root, program, companion):
        super().__init__(root, program, companion)
        block = self.recipe()
        unit = re.search(r"parcelgate-fastcgi\.service <<'UNIT'\n(.*?)^UNIT$", block,
                         re.S | re.M).group(1)
        env = dict(line[len("Environment="):].split("=", 1)
                   for line in unit.splitlines() if line.startswith("Environment="))
        env.pop("TMPDIR", None)
        count = int(re.search(r"spawn-fcgi .* -F (\d+) ", unit).group(1))
        self.pool = FastCgiPool(self, count, env)
        self.site_conf = re.search(r"sites-available/parcelgate <<'CONF'\n(.*?)^CONF$", block,
                                   re.S | re.M).group(1)
        self.docroot = os.path.join(root, "srv")
        os.makedirs(self.docroot)
        os.symlink(self.site, os.path.join(self.docroot, "upload"))

    @classmethod
    def recipe(cls):
        with open(cls.DOC, encoding="utf-8") as f:
            return re.search(r"^```sh debian nginx-fastcgi\n(.*?)^```", f.read(),
                             re.S | re.M).group(1)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/upload/{path}"

    def write_config(self):
        site = self.site_conf.replace("listen 80 default_server;", f"listen 127.0.0.1:{self.port};")
        site = site.replace("    listen [::]:80 default_server;\n", "")
        site = site.replace("root /srv;", f"root {self.docroot};")
        site = site.replace("include fastcgi_params;", "include /etc/nginx/fastcgi_params;")
        site = site.replace("/run/parcelgate-fastcgi/parcelgate.sock", self.pool.sock)
        site = site.replace("/run/parcelgate/fcgiwrap.sock", self.config_path("fcgiwrap.sock"))
        self.write("nginx.conf", nginx_head(self.conf, 2) + site + "}\n")

    def launch(self):
        self.pool.launch()
        self.spawn(["nginx", "-p", self.conf, "-e", self.config_path("error.log"),
                    "-c", self.config_path("nginx.conf")], "nginx.log")


class LighttpdFastCgi(Lighttpd):
    """lighttpd's mod_fastcgi starting the program itself (bin-path), 4 of it; the companion
    through mod_cgi."""

    name = "lighttpd (FastCGI, bin-path)"
    resident = True

    def write_config(self):
        super().write_config()
        config = read_text(self.config_path("lighttpd.conf"))
        config = config.replace('"mod_cgi")', '"mod_cgi", "mod_fastcgi")')
        config = config.replace('cgi.assign = (".cgi" => "", ".vbs" => "")', f"""\
cgi.assign = (".vbs" => "")
fastcgi.server = ("/upload.cgi" => ((
  "socket" => "{self.conf}/parcelgate.sock",
  "bin-path" => "{self.program}",
  "bin-environment" => ("TMPDIR" => "{self.tmpdir}"),
  "max-procs" => 4,
  "check-local" => "disable"
)))""")
        self.write("lighttpd.conf", config)


class ApacheFastCgi(Apache):
    """Apache's mod_proxy_fcgi to the program as a FastCGI responder on a socket of its own, 4 of
    it; the companion through mod_cgid."""

    streams_body = True
    resident = True

    def __init__(self, root, program, companion, env=None):
        super().__init__(root, program, companion, module="cgid", mpm="event")
        self.name = "apache (event, mod_proxy_fcgi)"
        self.pool = FastCgiPool(self, 4 if env is None else 1, env)

    def write_config(self):
        super().write_config()
        config = read_text(self.config_path("httpd.conf"))
        load = "".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so\n"
                       for m in ("proxy", "proxy_fcgi"))
        config = config.replace("\nScriptSock", "\n" + load + "ScriptSock", 1)
        config = config.replace("  AddHandler cgi-script .cgi .vbs\n", f"""\
  AddHandler cgi-script .vbs
  <Files "upload.cgi">
    SetHandler "proxy:unix:{self.pool.sock}|fcgi://localhost/"
  </Files>
  AcceptPathInfo On
""")
        self.write("httpd.conf", config)

    def launch(self):
        self.pool.launch()
        super().launch()


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def all_servers():
    """Factories for every server configuration under test, by name."""
    return [
        ("apache-cgid", lambda *a: Apache(*a, module="cgid", mpm="event"), Apache),
        ("apache-cgi", lambda *a: Apache(*a, module="cgi", mpm="prefork"), Apache),
        ("lighttpd", Lighttpd, Lighttpd),
        ("nginx", Nginx, Nginx),
        ("nginx-fastcgi", NginxFastCgi, NginxFastCgi),
        ("apache-fastcgi", ApacheFastCgi, ApacheFastCgi),
        ("lighttpd-fastcgi", LighttpdFastCgi, LighttpdFastCgi),
    ]
