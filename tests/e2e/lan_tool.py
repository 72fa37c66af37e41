#!/usr/bin/env python3
"""Game-like traffic on the virtual LAN for the end-to-end tests.

Stands in for a LAN game and for an observer on the wire: it sends UDP
announcements and answers (IPv4 broadcast or unicast, IPv6), listens on a UDP
port and writes down what arrived, opens or accepts TCP connections, and
captures the frames that reach a network device. Every run ends by itself
after the given number of seconds. Standard library only.

  send     --bind IP [--sport N] --to IP --port N --text T [--count N] [--interval S]
  send6    --ifname DEV --to IPV6 --port N --text T [--count N]
  listen   --port N --seconds S --out FILE [--ready FILE]
  tcp      --to IP --port N --seconds S        exit 0 when a connection was made
  accept   --port N [--port N ...] --seconds S --out FILE [--ready FILE]
  sniff    --ifname DEV --seconds S --out FILE [--ready FILE]
  echo     --port N --seconds S [--ready FILE]  answers each datagram with
           the address it came from, as an address translator left it
  mapping  [--sport N] --to IP:PORT [--to IP:PORT ...] [--seconds S]
           asks echo servers, from one socket, which address they see
  bulk-send --to IP --port N --bytes N --seconds S
           sends N bytes of a fixed pseudo-random stream over one TCP
           connection; exit 0 when every byte was sent in time
  bulk-recv --port N --seconds S --out FILE [--ready FILE]
           takes one TCP connection and reads it to its end

Output files hold one line per event, flushed as it happens:
  listen:  udp from=IP:PORT to_port=N text=TEXT
  accept:  tcp from=IP:PORT port=N
  mapping: server=IP:PORT local=PORT seen=IP:PORT, one line per server that
           answered on standard output; exit 0 when every server answered
  bulk-send and bulk-recv: bytes=N sha256=HEX seconds=S stall=S (the
           longest wait for the next byte, receiving side), on standard
           output and in FILE
  sniff:   one line per frame: dir=in (arrived from the device's far side)
           or dir=out (sent by this host), eth=arp|ipv4|ipv6|0xNNNN,
           proto=udp|tcp|icmp|N src=IP[:PORT] dst=IP[:PORT] [syn]
           text=FIRST-PRINTABLE-WORD
"""
import argparse
import hashlib
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def touch(path):
    if path:
        with open(path, "w", encoding="ascii"):
            pass


def open_out(path):
    return open(path, "a", encoding="utf-8", buffering=1)


def readable_until(socks, deadline):
    """Yields each socket of `socks` that has something to read, until the
    monotonic time `deadline`."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select(socks, [], [], left)
        yield from ready


def cmd_send(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.bind, args.sport))
    for i in range(args.count):
        s.sendto(args.text.encode(), (args.to, args.port))
        if i + 1 < args.count:
            time.sleep(args.interval)
    return 0


def cmd_send6(args):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    index = socket.if_nametoindex(args.ifname)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    for i in range(args.count):
        try:
            s.sendto(args.text.encode(), (args.to, args.port, 0, index))
        except OSError as err:
            # An address that is not yet usable (DAD) is worth reporting, not fatal.
            print(f"send6: {err}", file=sys.stderr)
        if i + 1 < args.count:
            time.sleep(args.interval)
    return 0


def cmd_listen(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", args.port))
    deadline = time.monotonic() + args.seconds
    with open_out(args.out) as out:
        touch(args.ready)
        for _ in readable_until([s], deadline):
            data, (host, port) = s.recvfrom(65535)
            out.write(f"udp from={host}:{port} to_port={args.port} text={printable(data)}\n")
    return 0


def cmd_tcp(args):
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((args.to, args.port), timeout=max(0.2, deadline - time.monotonic())):
                return 0
        except ConnectionRefusedError:
            time.sleep(0.2)
        except OSError:
            pass
    return 1


def cmd_accept(args):
    socks = []
    for port in args.port:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(8)
        socks.append(s)
    deadline = time.monotonic() + args.seconds
    with open_out(args.out) as out:
        touch(args.ready)
        for s in readable_until(socks, deadline):
            conn, (host, port) = s.accept()
            out.write(f"tcp from={host}:{port} port={s.getsockname()[1]}\n")
            conn.close()
    return 0


def printable(data):
    word = data.split(b" ", 1)[0] if data else b""
    text = "".join(chr(b) if 33 <= b < 127 else "" for b in word[:64])
    return text or "-"


def describe(frame):
    """One line for an Ethernet frame."""
    if len(frame) < 14:
        return "eth=short"
    ethertype = struct.unpack("!H", frame[12:14])[0]
    if ethertype == 0x0806:
        return "eth=arp"
    if ethertype == 0x86DD:
        if len(frame) < 54:
            return "eth=ipv6 proto=short"
        nxt = frame[20]
        src = socket.inet_ntop(socket.AF_INET6, frame[22:38])
        dst = socket.inet_ntop(socket.AF_INET6, frame[38:54])
        payload = frame[54:]
        return "eth=ipv6 " + transport(nxt, src, dst, payload)
    if ethertype == 0x0800:
        if len(frame) < 34:
            return "eth=ipv4 proto=short"
        ihl = (frame[14] & 0x0F) * 4
        proto = frame[23]
        src = socket.inet_ntoa(frame[26:30])
        dst = socket.inet_ntoa(frame[30:34])
        return "eth=ipv4 " + transport(proto, src, dst, frame[14 + ihl:])
    return f"eth=0x{ethertype:04x}"


def transport(proto, src, dst, payload):
    if proto == 17 and len(payload) >= 8:
        sport, dport = struct.unpack("!HH", payload[:4])
        return f"proto=udp src={src}:{sport} dst={dst}:{dport} text={printable(payload[8:])}"
    if proto == 6 and len(payload) >= 14:
        sport, dport = struct.unpack("!HH", payload[:4])
        flags = payload[13]
        syn = " syn" if flags & 0x02 else ""
        offset = (payload[12] >> 4) * 4
        return f"proto=tcp src={src}:{sport} dst={dst}:{dport}{syn} text={printable(payload[offset:])}"
    if proto in (1, 58):
        return f"proto=icmp src={src} dst={dst}"
    return f"proto={proto} src={src} dst={dst}"


def cmd_sniff(args):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((args.ifname, 0))
    deadline = time.monotonic() + args.seconds
    with open_out(args.out) as out:
        touch(args.ready)
        for _ in readable_until([s], deadline):
            frame, addr = s.recvfrom(65535)
            direction = "out" if addr[2] == PACKET_OUTGOING else "in"
            out.write(f"dir={direction} {describe(frame)}\n")
    return 0


def cmd_echo(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", args.port))
    deadline = time.monotonic() + args.seconds
    touch(args.ready)
    for _ in readable_until([s], deadline):
        data, (host, port) = s.recvfrom(65535)
        if data.startswith(b"tqe-map"):
            s.sendto(f"seen={host}:{port}".encode(), (host, port))
    return 0


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def cmd_mapping(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", args.sport))
    local = s.getsockname()[1]
    answered = 0
    for server in args.to:
        dest = endpoint(server)
        deadline = time.monotonic() + args.seconds
        seen = None
        # A few requests in case the first one is lost; the answer is the
        # same for each, since they leave from one socket to one server.
        while seen is None and time.monotonic() < deadline:
            s.sendto(b"tqe-map", dest)
            for _ in readable_until([s], min(deadline, time.monotonic() + 0.3)):
                data, source = s.recvfrom(65535)
                if source == dest and data.startswith(b"seen="):
                    seen = data[5:].decode(errors="replace")
                    break
        if seen is not None:
            answered += 1
            print(f"server={server} local={local} seen={seen}", flush=True)
    return 0 if answered == len(args.to) else 1


def bulk_chunks(total, size=65536):
    """The sender's stream: blocks of a SHA-256 counter chain, so both ends
    agree on the bytes without sharing a file."""
    sent = 0
    block = b""
    counter = 0
    while sent < total:
        while len(block) < size:
            block += hashlib.sha256(counter.to_bytes(8, "big")).digest()
            counter += 1
        n = min(size, total - sent)
        yield block[:n]
        block = block[n:]
        sent += n


def cmd_bulk_send(args):
    deadline = time.monotonic() + args.seconds
    start = time.monotonic()
    s = socket.create_connection((args.to, args.port), timeout=min(10.0, args.seconds))
    digest = hashlib.sha256()
    sent = 0
    for chunk in bulk_chunks(args.bytes):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            s.sendall(chunk)
        except socket.timeout:
            break
        digest.update(chunk)
        sent += len(chunk)
    s.shutdown(socket.SHUT_WR)
    # Wait for the receiver to close, so that the time covers delivery.
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while s.recv(4096):
            pass
    except (socket.timeout, OSError):
        pass
    s.close()
    print(f"bytes={sent} sha256={digest.hexdigest()} seconds={time.monotonic() - start:.2f}", flush=True)
    return 0 if sent == args.bytes else 1


def cmd_bulk_recv(args):
    deadline = time.monotonic() + args.seconds
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", args.port))
    srv.listen(1)
    touch(args.ready)
    digest = hashlib.sha256()
    got = 0
    stall = 0.0
    start = None
    conn = None
    for _ in readable_until([srv], deadline):
        conn, _ = srv.accept()
        break
    if conn is not None:
        start = time.monotonic()
        last = start
        ended = False
        for _ in readable_until([conn], deadline):
            data = conn.recv(262144)
            now = time.monotonic()
            stall = max(stall, now - last)
            last = now
            if not data:
                ended = True
                break
            digest.update(data)
            got += len(data)
        if not ended:  # cut off by the deadline: the wait since the last byte counts too
            stall = max(stall, time.monotonic() - last)
        conn.close()
    seconds = time.monotonic() - start if start is not None else 0.0
    line = f"bytes={got} sha256={digest.hexdigest()} seconds={seconds:.2f} stall={stall:.2f}"
    with open_out(args.out) as out:
        out.write(line + "\n")
    print(line, flush=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)

    a = sub.add_parser("send")
    a.add_argument("--bind", default="0.0.0.0")
    a.add_argument("--sport", type=int, default=0)
    a.add_argument("--to", required=True)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--text", required=True)
    a.add_argument("--count", type=int, default=1)
    a.add_argument("--interval", type=float, default=0.1)

    a = sub.add_parser("send6")
    a.add_argument("--ifname", required=True)
    a.add_argument("--to", required=True)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--text", required=True)
    a.add_argument("--count", type=int, default=1)
    a.add_argument("--interval", type=float, default=0.1)

    a = sub.add_parser("listen")
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--ready")

    a = sub.add_parser("tcp")
    a.add_argument("--to", required=True)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)

    a = sub.add_parser("accept")
    a.add_argument("--port", type=int, action="append", required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--ready")

    a = sub.add_parser("sniff")
    a.add_argument("--ifname", required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--ready")

    a = sub.add_parser("echo")
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--ready")

    a = sub.add_parser("mapping")
    a.add_argument("--sport", type=int, default=0)
    a.add_argument("--to", action="append", required=True)
    a.add_argument("--seconds", type=float, default=2)

    a = sub.add_parser("bulk-send")
    a.add_argument("--to", required=True)
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--bytes", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)

    a = sub.add_parser("bulk-recv")
    a.add_argument("--port", type=int, required=True)
    a.add_argument("--seconds", type=float, required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--ready")

    args = p.parse_args()
    handler = {"send": cmd_send, "send6": cmd_send6, "listen": cmd_listen, "tcp": cmd_tcp,
               "accept": cmd_accept, "sniff": cmd_sniff, "echo": cmd_echo, "mapping": cmd_mapping,
               "bulk-send": cmd_bulk_send, "bulk-recv": cmd_bulk_recv}[args.cmd]
    try:
        return handler(args)
    except OSError as err:
        print(f"{args.cmd}: {err}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
