#!/usr/bin/env python3
"""A database server that follows a script, for the remote session's tests.

    scripted_server.py <script.json>

It listens on 127.0.0.1 (a port the system picks), prints "port N" and then
plays the script's steps in order over the connections the client makes.
Messages are built and read here with struct, zlib and Blowfish from the
protocol's tables, apart from the engine. Every mismatch is printed as a
"FAIL ..." line; the exit status is 1 when there was any.

Steps (JSON objects):
  {"accept": 1}                       take the next connection
  {"expect": CODE, "values": [V...], "clear": 0|1, "same_as": "NAME",
   "keep": "NAME", "login": [USER, PASSWORD], "proof": [NUMBER, ID, PASSWORD]}
                                      read one request; check its code, its
                                      values (when given), that it came in the
                                      clear (clear 1), that its bytes equal a
                                      kept request's; "login" checks the
                                      login block, "proof" the last value of a
                                      re-connection (the number and session id,
                                      and with PASSWORD as a third element the
                                      tag of the session's secret, enciphered
                                      with the key)
  {"reply": STATUS, "values": [V...], "stall_after": N, "stall": SECONDS,
   "total": T, "data_length": L, "digest": HEX}
                                      send a reply (a callback is status
                                      11284 with the kind as first value);
                                      the last four forge the header
  {"cipher": 0|1}                     encipher from now on (after the handshake)
  {"close": 1}                        close the connection
  {"expect_closed": 1}                the client closes without sending more
  {"sleep": SECONDS}
Values: {"u8": n}, {"u16": n}, {"u32": n}, {"i64": n}, {"f64": x}, {"s": text},
{"hex": bytes}, {"any": 1} (a value whose bytes are not checked),
{"tree_kinds": [K...]} (a serialised expression tree whose nodes, in the
order sent, have these token kinds).
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_protocol import FAILURES, SIGNATURE, blowfish, check  # noqa: E402


def fail(what):
    check(False, what)


def encode(v):
    if 'u8' in v:
        b = struct.pack('<B', v['u8'])
    elif 'u16' in v:
        b = struct.pack('<H', v['u16'])
    elif 'u32' in v:
        b = struct.pack('<I', v['u32'])
    elif 'i64' in v:
        b = struct.pack('<q', v['i64'])
    elif 'f64' in v:
        b = struct.pack('<d', v['f64'])
    elif 's' in v:
        b = v['s'].encode('cp1252')
    elif 'hex' in v:
        b = bytes.fromhex(v['hex'])
    else:
        b = None
    return b


def tree_kinds(data):
    """The token kind of each node record of a serialised expression tree:
    19 length-prefixed items a node, the kind the second."""
    kinds, at = [], 0
    while at < len(data):
        for item in range(19):
            n = struct.unpack('<I', data[at:at + 4])[0]
            if item == 1:
                kinds.append(data[at + 4])
            at += 4 + n
    return kinds


def values_of(data):
    out, at = [], 0
    while at + 4 <= len(data):
        n = struct.unpack('<I', data[at:at + 4])[0]
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(60)

    def recv_exact(self, n):
        out = b''
        while len(out) < n:
            try:
                part = self.sock.recv(n - len(out))
            except OSError:
                return None
            if not part:
                return None
            out += part
        return out


class Player:
    def __init__(self, steps):
        self.steps = steps
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(4)
        self.listener.settimeout(60)
        self.conn = None
        self.ciphering = False
        self.kept = {}

    def accept(self):
        sock, _ = self.listener.accept()
        self.conn = Connection(sock)
        self.ciphering = False

    def read_request(self):
        head = self.conn.recv_exact(20)
        if head is None:
            return None
        total = struct.unpack('<I', head[16:20])[0]
        rest = self.conn.recv_exact(total - 20)
        if rest is None:
            return None
        raw = head + rest
        plain = blowfish(rest, True) if self.ciphering else rest
        compression, code, length = struct.unpack('<BHI', plain[:7])
        data = plain[7:7 + length]
        if compression % 10:
            data = zlib.decompress(data)
        return code, data, raw, head[:16] == SIGNATURE

    def expect(self, step):
        got = self.read_request()
        if got is None:
            fail('expected request %d, the connection closed' % step['expect'])
            return
        code, data, raw, signed = got
        if not signed:
            fail('request %d without the signature digest' % code)
        if code != step['expect']:
            fail('expected request %d, got %d' % (step['expect'], code))
            return
        if step.get('clear') and self.ciphering:
            fail('request %d should travel in the clear' % code)
        values = values_of(data)
        if 'values' in step:
            want = step['values']
            if len(values) != len(want):
                fail('request %d: %d values, expected %d' % (code, len(values), len(want)))
            for i, (v, w) in enumerate(zip(values, want)):
                if 'tree_kinds' in w and tree_kinds(v) != w['tree_kinds']:
                    fail('request %d value %d: tree kinds %s, expected %s' % (code, i, tree_kinds(v), w['tree_kinds']))
                b = encode(w)
                if b is not None and v != b:
                    fail('request %d value %d: %s, expected %s' % (code, i, v.hex(), b.hex()))
        if 'login' in step:
            user, password = step['login']
            plain = bytes([len(user)]) + user.encode() + bytes([len(password)]) + password.encode()
            size = (len(plain) + 7) // 8 * 8
            if len(values) != 2 or values[0] != struct.pack('<I', size) or len(values[1]) != size:
                fail('login block size')
            elif blowfish(values[1], True)[:len(plain)] != plain:
                fail('login block content')
        if 'proof' in step:
            number, session_id = step['proof'][:2]
            head = struct.pack('<QB', number, len(session_id)) + session_id.encode()
            plain = head + b'\0' * (-len(head) % 8)
            if len(step['proof']) > 2:
                password = step['proof'][2].encode()
                secret = hashlib.md5(bytes([len(session_id)]) + session_id.encode() +
                                     bytes([len(password)]) + password).digest()
                plain += hmac.new(secret, head, hashlib.md5).digest()
            if not values or blowfish(values[-1], True) != plain:
                fail('re-connection proof %r, expected number %d of %s' % (values[-1:], number, session_id))
        if 'keep' in step:
            self.kept[step['keep']] = data
        if 'same_as' in step and self.kept.get(step['same_as']) != data:
            fail('request %d is not the kept %s' % (code, step['same_as']))

    def reply(self, step):
        data = b''.join(struct.pack('<I', len(encode(v))) + encode(v) for v in step.get('values', []))
        length = step.get('data_length', len(data))
        total = step.get('total', (27 + len(data) + 7) // 8 * 8)
        digest = bytes.fromhex(step['digest']) if 'digest' in step else SIGNATURE
        body = struct.pack('<BHI', 0, step['reply'], length) + data
        body += b'\0' * max(0, (27 + len(data) + 7) // 8 * 8 - 20 - len(body))
        if self.ciphering:
            body = blowfish(body, False)
        frame = digest + struct.pack('<I', total) + body
        cut = step.get('stall_after')
        try:
            if cut is None:
                self.conn.sock.sendall(frame)
            else:
                self.conn.sock.sendall(frame[:cut])
                time.sleep(step.get('stall', 0))
                self.conn.sock.sendall(frame[cut:])
        except OSError:
            if not step.get('may_fail'):
                fail('reply %d could not be sent' % step['reply'])

    def expect_closed(self):
        try:
            self.conn.sock.settimeout(20)
            more = self.conn.sock.recv(1)
        except OSError:
            more = b''
        if more:
            fail('the client sent more')

    def play(self):
        print('port %d' % self.listener.getsockname()[1], flush=True)
        for step in self.steps:
            if 'accept' in step:
                self.accept()
            elif 'expect' in step:
                self.expect(step)
            elif 'reply' in step:
                self.reply(step)
            elif 'cipher' in step:
                self.ciphering = bool(step['cipher'])
            elif 'close' in step:
                self.conn.sock.close()
            elif 'expect_closed' in step:
                self.expect_closed()
            elif 'sleep' in step:
                time.sleep(step['sleep'])


def main():
    with open(sys.argv[1]) as f:
        steps = json.load(f)
    try:
        Player(steps).play()
    except Exception as e:  # a step that could not run is a failure too
        fail('script stopped: %r' % e)
    sys.exit(1 if FAILURES else 0)


if __name__ == '__main__':
    main()
