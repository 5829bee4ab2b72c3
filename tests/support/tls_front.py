#!/usr/bin/env python3
"""A TLS front for tests: terminates TLS on 127.0.0.1 and forwards the plain bytes to a backend.

It makes a throwaway CA and a server certificate for localhost and 127.0.0.1 with the openssl
command in --dir (ca.pem, plus ca-dir/ hashed for SSL_CERT_DIR), listens on 127.0.0.1:--port
(0 picks a free port), and then prints one line "port=<port> ca=<ca.pem path>" on standard output.
Each accepted connection gets its own connection to 127.0.0.1:--backend-port; bytes are copied
both ways until either side closes. The front ends on SIGTERM/SIGINT, or by itself once the
process that started it is gone, so a crashed test leaves nothing running.
"""

import argparse
import asyncio
import os
import shutil
import signal
import ssl
import subprocess
import sys


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory):
    """Writes ca.pem, ca-dir/ (hashed), server.pem and server.key into directory."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=norvo throwaway test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
            cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
            cwd=directory)
    ca_dir = os.path.join(directory, "ca-dir")
    os.makedirs(ca_dir, exist_ok=True)
    shutil.copy(os.path.join(directory, "ca.pem"), ca_dir)
    openssl("rehash", ca_dir, cwd=directory)


async def pump(reader, writer, half_close):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if half_close and writer.can_write_eof():
            writer.write_eof()
        else:
            writer.close()
    except (ConnectionError, ssl.SSLError, OSError):
        writer.close()


async def serve_connection(client_reader, client_writer, backend_port):
    try:
        backend_reader, backend_writer = await asyncio.open_connection("127.0.0.1", backend_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, backend_writer, True),
                         pump(backend_reader, client_writer, False))
    backend_writer.close()
    client_writer.close()


async def watch_parent(parent, stop):
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    stop.set()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend-port", type=int, required=True)
    parser.add_argument("--dir", required=True, help="existing directory for the certificates")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    try:
        make_certificates(args.dir)
    except subprocess.CalledProcessError as e:
        sys.stderr.write("tls_front: openssl failed: %s\n" % e.stderr.decode(errors="replace"))
        return 1

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                            os.path.join(args.dir, "server.key"))

    loop = asyncio.get_running_loop()
    # Clients that reject the certificate are part of the tests; their failed handshakes are not
    # worth a traceback.
    loop.set_exception_handler(lambda loop, context: None)
    stop = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)

    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, args.backend_port), "127.0.0.1", args.port,
        ssl=context)
    port = server.sockets[0].getsockname()[1]
    print("port=%d ca=%s" % (port, os.path.join(args.dir, "ca.pem")), flush=True)

    watcher = asyncio.create_task(watch_parent(os.getppid(), stop))
    await stop.wait()
    watcher.cancel()
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
