"""The test bed: GlusterFS with two FUSE mounts of one volume, two web nodes (nginx with fcgiwrap
on the first mount, lighttpd on the second) whose site folder is their mount and whose temporary
folders are local to each, and an nginx load balancer in front that sends requests to the nodes
in turn. Its access log names the node of every request, so that a case can tell where each
piece of an upload went."""

import json
import os
import pwd
import shutil
import signal
import subprocess

from gluster import GlusterFS
from harness import PATH_ENV, free_port, port_open, wait_until
from servers import AS_ROOT, Lighttpd, Nginx, write_text

HERE = os.path.dirname(os.path.abspath(__file__))
COMPANION = os.path.join(os.path.dirname(HERE), "servers", "companion.py")
# A second installation in the shared site whose uploads expire soon, for the expiry case.
EXPIRING = "expiring"
EXPIRE_SECONDS = 6


def install(folder, program, settings):
    """The program as upload.cgi, the test companion as upload.vbs and the settings file in
    folder; the form page is put there first, as docs/deploy.md asks of a shared folder."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(program, os.path.join(folder, "upload.cgi"))
    shutil.copy(COMPANION, os.path.join(folder, "upload.vbs"))
    for script in ("upload.cgi", "upload.vbs"):
        os.chmod(os.path.join(folder, script), 0o755)
    write_text(os.path.join(folder, "upload.ini"), settings)
    subprocess.run([os.path.join(folder, "upload.cgi")], cwd=folder, check=True,
                   capture_output=True, env={"REQUEST_METHOD": "GET", "PATH": PATH_ENV})


def node_on(kind, root, site):
    """A web server of servers.py whose site folder is the mount at site."""
    server = kind(root, os.devnull, os.devnull)
    shutil.rmtree(server.site)
    server.site = site
    server.program = os.path.join(site, "upload.cgi")
    server.uploads = os.path.join(site, "upload")
    return server


class Balancer:
    """nginx passing every request on to the next node in turn, bodies streamed as they come."""

    def __init__(self, root, ports):
        self.root = root
        self.ports = ports
        self.log = os.path.join(root, "access.log")
        self.port = None
        self.process = None
        os.makedirs(root)

    def write_config(self):
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if AS_ROOT else ""
        temp = "".join(f"  {kind}_temp_path {self.root}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        upstreams = "".join(f"    server 127.0.0.1:{port} max_fails=1 fail_timeout=60s;\n"
                            for port in self.ports)
        # One worker, so that the turn is one for every client.
        write_text(os.path.join(self.root, "nginx.conf"), f"""{user}daemon off;
worker_processes 1;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log;
events {{ worker_connections 2048; }}
http {{
{temp}  log_format node '$request_method $uri "$http_upload_concat" "$upstream_addr" $status';
  access_log {self.log} node;
  client_max_body_size 0;
  upstream nodes {{
{upstreams}  }}
  server {{
    listen 127.0.0.1:{self.port};
    location / {{
      proxy_pass http://nodes;
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_read_timeout 300s;
      add_header Parcelgate-Node $upstream_addr always;
    }}
  }}
}}
""")

    def start(self):
        self.port = free_port()
        self.write_config()
        with open(os.path.join(self.root, "nginx.log"), "ab") as out:
            self.process = subprocess.Popen(
                ["nginx", "-p", self.root, "-e", os.path.join(self.root, "error.log"),
                 "-c", os.path.join(self.root, "nginx.conf")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out, env={"PATH": PATH_ENV},
                start_new_session=True)
        if not wait_until(lambda: port_open(self.port), 15):
            raise AssertionError(f"the load balancer did not start; see {self.root}")

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)


class Bed:
    def __init__(self, root, program):
        self.root = root
        self.program = program
        self.gluster = GlusterFS(os.path.join(root, "gluster"))
        self.nodes = []
        self.balancer = None

    def start(self):
        self.gluster.hide_system_folders()
        self.gluster.start()
        mounts = [self.gluster.mount(os.path.join(self.root, name, "shared"))
                  for name in ("node1", "node2")]
        install(mounts[0], self.program, "[resumable]\nEnabled = yes\n")
        install(os.path.join(mounts[0], EXPIRING), self.program,
                f"[resumable]\nEnabled = yes\nExpireAfter = {EXPIRE_SECONDS}s\n")
        for kind, name, mount in ((Nginx, "node1", mounts[0]), (Lighttpd, "node2", mounts[1])):
            node = node_on(kind, os.path.join(self.root, name, "server"), mount)
            node.mount = mount
            node.start()
            node.address = f"127.0.0.1:{node.port}"
            self.nodes.append(node)
        self.balancer = Balancer(os.path.join(self.root, "balancer"), [n.port for n in self.nodes])
        self.balancer.start()

    def describe(self):
        """What the cases in other languages need to know, as JSON."""
        return json.dumps({
            "url": self.balancer.url("upload.cgi"),
            "expiring": {"url": self.balancer.url(f"{EXPIRING}/upload.cgi"),
                         "site": os.path.join(self.nodes[1].site, EXPIRING),
                         "expireMs": EXPIRE_SECONDS * 1000},
            "log": self.balancer.log,
            "nodes": [{"name": n.name, "url": n.url("upload.cgi"), "address": n.address,
                       "site": n.site, "tmp": n.tmpdir, "program": n.program,
                       "servers": [p.pid for p in n.processes],
                       "client": self.gluster.client_pid(n.mount)} for n in self.nodes],
        })

    def live_node(self):
        """A node whose mount still answers (cases.mjs kills one)."""
        for node in self.nodes:
            try:
                os.listdir(node.mount)
                return node
            except OSError:
                continue
        raise AssertionError("no node's mount is alive")

    def stop(self):
        if self.balancer:
            self.balancer.stop()
        for node in self.nodes:
            node.stop()
        self.gluster.stop()
