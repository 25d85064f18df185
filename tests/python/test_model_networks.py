"""Model downloads on networks as users have them: a company's CONNECT proxy in front of a
TLS hub whose certificate comes from an authority that only the environment's CA bundle
trusts, and hubs that never answer or only trickle, as met by the default embedder's first
open and by the reranker's first use."""

import fcntl
import json
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from test_models import FILES, MINILM, MODEL_ID, REVISION, digests, needs_minilm  # noqa: F401 (a fixture)

HUB_HOST = "hub.korvane-test.invalid"

needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command")


def make_certificates(directory):
    """A certificate authority made for the test, and a certificate it signed for the hub."""
    directory.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=korvane test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "hub.key",
            "-out", "hub.csr", "-subj", "/CN=" + HUB_HOST)
    (directory / "hub.ext").write_text(
        f"subjectAltName=DNS:{HUB_HOST},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "hub.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "hub.pem", "-days", "2", "-extfile", "hub.ext")
    return directory / "ca.pem", directory / "hub.pem", directory / "hub.key"


class Hub(ThreadingHTTPServer):
    """An HTTPS hub serving files by path; it records the headers of every request."""
    daemon_threads = True

    def __init__(self, files, cert, key):
        self.files, self.seen = files, []
        super().__init__(("127.0.0.1", 0), HubHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def handle_error(self, request, client_address):
        pass  # a client that does not trust the hub drops the handshake: expected here


class HubHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.path, dict((k.lower(), v) for k, v in self.headers.items())))
        source = self.server.files.get(self.path)
        if source is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(source.stat().st_size))
        self.end_headers()
        with open(source, "rb") as f:
            shutil.copyfileobj(f, self.wfile, 1 << 16)

    def log_message(self, *_):
        pass


class ConnectProxy(socketserver.ThreadingTCPServer):
    """A CONNECT proxy: every tunnel goes to 127.0.0.1 at the port asked for; it records
    what each CONNECT carried."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.seen = []
        super().__init__(("127.0.0.1", 0), ProxyHandler)

    def handle_error(self, request, client_address):
        pass  # a tunnel whose client gave up (an untrusted hub) ends with a reset


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        head, early = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        self.server.seen.append((method, target, headers))
        upstream = socket.create_connection(("127.0.0.1", int(target.rsplit(":", 1)[1])))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        upstream.sendall(early)
        ends = {self.request: upstream, upstream: self.request}
        with upstream:
            while ends:
                for ready in select.select(list(ends), [], [], 1.0)[0]:
                    data = ready.recv(1 << 16)
                    if data:
                        ends[ready].sendall(data)
                    else:
                        ends[ready].shutdown(socket.SHUT_WR)
                        del ends[ready]


def serving(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@needs_minilm
@needs_openssl
@pytest.mark.parametrize("ca_variable", ["SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", None])
def test_the_first_open_goes_through_a_connect_proxy_to_a_tls_hub(k, clean_env, tmp_path, digests, db_path,
                                                                  ca_variable):
    ca, cert, key = make_certificates(tmp_path / "pki")
    prefix = f"/{MODEL_ID}/resolve/{REVISION}/"
    hub = serving(Hub({prefix + name: MINILM / name for name in FILES}, str(cert), str(key)))
    proxy = serving(ConnectProxy())
    endpoint = f"https://{HUB_HOST}:{hub.server_address[1]}"
    clean_env.setenv("https_proxy", f"http://127.0.0.1:{proxy.server_address[1]}")
    clean_env.setenv("HF_TOKEN", "hf_test_token")
    clean_env.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    clean_env.setenv("HF_HOME", str(tmp_path / "no-hub-cache"))
    for variable in ("SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        clean_env.delenv(variable, raising=False)
    if ca_variable:
        clean_env.setenv(ca_variable, str(ca))
    k._pin_default_embedder_for_test(MODEL_ID, REVISION, *digests, "mean", endpoint)
    try:
        if ca_variable is None:
            # The hub's authority is not the system's: the error says where to name it.
            with pytest.raises(k.EmbedderError) as err:
                k.Engine.open(db_path, use_default_embedder=True)
            assert "name its CA certificate file in SSL_CERT_FILE, REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE" in str(err.value)
            assert f"through the proxy http://127.0.0.1:{proxy.server_address[1]}" in str(err.value)
            assert not Path(db_path).exists()
            return
        engine = k.Engine.open(db_path, use_default_embedder=True)
        try:
            events = engine.open_report().embedder_events
            assert [e["kind"] for e in events] == ["DefaultEmbedderDownload"] * 3
            assert [e["url"] for e in events] == [endpoint + prefix + name for name in FILES]
        finally:
            engine.close()
    finally:
        k._pin_default_embedder_for_test()
        hub.shutdown()
        proxy.shutdown()
    assert [(method, target) for method, target, _ in proxy.seen] == [("CONNECT", f"{HUB_HOST}:{hub.server_address[1]}")] * 3
    assert all("authorization" not in headers for _, _, headers in proxy.seen), "the token stays in the tunnel"
    assert [headers.get("authorization") for _, headers in hub.seen] == ["Bearer hf_test_token"] * 3


# The first rerank of a process without its files, against a hub that never answers or
# that trickles, or behind a cache lock that another process holds: with the embedder's
# settings turned down, the load gives up soon (with the Part's fixed values it would
# wait 3 x 60 s, or 120 s for the lock) and the warning says why.
FIRST_RERANK = r"""
import json, socket, sys, threading, time, warnings
from korvane import _korvane as k

mode = sys.argv[1]
hub = socket.socket()
hub.bind(("127.0.0.1", 0))
hub.listen(16)
held = []

def serve():
    while True:
        connection, _ = hub.accept()
        held.append(connection)
        if mode == "trickling":
            threading.Thread(target=trickle, args=(connection,), daemon=True).start()

def trickle(connection):
    try:
        connection.recv(65536)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        while True:
            connection.sendall(b"{ ")
            time.sleep(0.1)
    except OSError:
        pass

threading.Thread(target=serve, daemon=True).start()
k._pin_reranker_hub_for_test("http://127.0.0.1:%d" % hub.getsockname()[1])
engine = k.Engine.open(sys.argv[2])
engine.write([{"kind": "note", "source_id": "s", "body": json.dumps({"text": "kestrel over the meadow"})}])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    hits = engine.search("kestrel", rerank_depth=3).results
print(json.dumps({"hits": [h.ce_score for h in hits], "warnings": [str(w.message) for w in caught]}), flush=True)
engine.close()
"""


CONFIG_URL = "/cross-encoder/ms-marco-TinyBERT-L2-v2/resolve/81d1926f67cb8eee2c2be17ca9f793c7c3bd20cc/config.json"


@pytest.mark.parametrize("mode, says", [
    ("silent", [f"{CONFIG_URL}) for 1 s", "no data from url (http://127.0.0.1:"]),
    ("trickling", [f"{CONFIG_URL}) stalled: ", " bytes in the last 1 s, below the floor of 4096 bytes/s"]),
    ("locked", ["after 1s: another process holds the model cache lock, most likely fetching the same files; let it "
                "finish, or set KORVANE_EMBEDDER_LOCK_TIMEOUT_S to wait longer"]),
])
def test_the_first_rerank_waits_by_the_embedders_settings(tmp_path, mode, says):
    cache = tmp_path / "reranker"
    model_dir = cache / "korvane" / "reranker" / "0290849b0459"
    model_dir.mkdir(parents=True)
    env = dict(os.environ, KORVANE_RERANKER_CACHE=str(cache), KORVANE_RERANK_DEVICE="auto",
               KORVANE_EMBEDDER_READ_TIMEOUT_S="1", KORVANE_EMBEDDER_LOCK_TIMEOUT_S="1")
    with open(model_dir / ".lock", "w") as lock:
        if mode == "locked":
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # another process fetching
        out = subprocess.run([sys.executable, "-c", FIRST_RERANK, mode, str(tmp_path / "m.db")], env=env,
                             capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    outcome = json.loads(out.stdout.splitlines()[-1])
    assert outcome["hits"] == [None]  # reranking keeps the fused order
    (warning,) = outcome["warnings"]
    assert warning.startswith("the cross-encoder could not be loaded, so reranking keeps the given order: "), warning
    for part in says:
        assert part in warning, warning
