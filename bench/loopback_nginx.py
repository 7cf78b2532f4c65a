"""An nginx of the benchmark's own on a free loopback port, serving one folder."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, root, server_extra="", access_log=None):
    """Starts nginx with its config, pid and logs in work; returns (process, port).

    server_extra goes into the server block (e.g. "limit_rate 2000000;");
    access_log names a file that gets one line per request with the body
    bytes sent (read it with sent_bytes)."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    log = "access_log off;"
    if access_log:
        log = f"log_format sent '$body_bytes_sent'; access_log {access_log} sent;"
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{ {log} default_type application/octet-stream; sendfile on;
  keepalive_timeout 30; client_body_temp_path {work}/cb; proxy_temp_path {work}/px;
  fastcgi_temp_path {work}/fc; uwsgi_temp_path {work}/uw; scgi_temp_path {work}/sc;
  server {{ listen 127.0.0.1:{port}; root {root}; {server_extra} }} }}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", work + "/", "-c", conf, "-e", work + "/error.log"])
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.02)
    raise SystemExit("nginx did not come up")


def sent_bytes(access_log):
    """Body bytes nginx logged as sent (start_nginx's access_log)."""
    try:
        with open(access_log) as f:
            return sum(int(line) for line in f if line.strip().isdigit())
    except FileNotFoundError:
        return 0
