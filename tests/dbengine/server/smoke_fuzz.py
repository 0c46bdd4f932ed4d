#!/usr/bin/env python3
"""The database server under mutated traffic over loopback. A few client
sessions (handshake, login, some requests, logout; plain, enciphered, an
older client, a re-connection) are recorded as the bytes they sent in a clean
run against the server; then, for a fixed time, bursts of mutated replays of
them (flipped bits, header fields and value lengths at their limits, frames
cut, doubled, dropped, swapped, spliced or rebuilt around a mutated body) go
to the same server, and after each burst a fresh client must still get 1240
answered. Fails when the server dies, stops answering, or does not stop
cleanly at the end. A failing burst's sessions are written to
<scratch>/findings; KORVEX_SMOKE_REPLAY=<that folder> sends them again, one
by one, each followed by the watchdog.

    smoke_fuzz.py <dbserver> <config_file.py> <scratch folder> [seconds]

Seconds default to KORVEX_SMOKE_SECONDS or 30; KORVEX_FUZZ_SEED varies the
mutations.
"""
import os
import random
import select
import socket
import struct
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_protocol import Client, check, num, s, serve, u8, u16, u32, value  # noqa: E402

WORKERS = 8            # sessions replayed at once
BURST = 16             # sessions per burst
SESSION_SECONDS = 3    # a replay's bound; the server may go on waiting out a login delay
MAX_FRAMES = 24        # so refused logins in one session stay few
WATCHDOG_SECONDS = 20  # 1240 must be answered within this
INTERESTING = [0, 1, 7, 8, 19, 20, 26, 27, 28, 255, 256, 511, 512, 513, 65535, 65536, 0x7FFFFFFF, 0x80000000,
               0xFFFFFFFF, 1 << 24]
CODES = [0, 1, 10, 20, 30, 40, 41, 50, 60, 70, 140, 150, 190, 790, 800, 810, 840, 850, 900, 1090, 1240, 1250,
         1290, 0xFFFF]


class Recorder:
    """A socket that keeps every buffer the client sends."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = []

    def sendall(self, data):
        self.sent.append(bytes(data))
        self.sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def recorded(port, version=44600, encrypted=False):
    c = Client(port, version, encrypted)
    c.sock = Recorder(c.sock)
    return c


class FrameOnly:
    """What Client.send needs to build a plain frame without a connection."""

    ciphering = False

    def __init__(self):
        self.sock = self
        self.frame = b''

    def sendall(self, data):
        self.frame = data


def frame(code, values):
    f = FrameOnly()
    Client.send(f, code, values)
    return f.frame


def record_sessions(port):
    """The clean sessions, each a list of the frames it sent."""
    sessions = []
    a = recorded(port)
    a.handshake()
    check(a.login('ann', 'a')[0] == 0, 'recording: login')
    status, values = a.request(60, s('laps') + u8(0))
    check(status == 0, 'recording: open laps')
    db = num('<I', values[0])
    for text in ['CREATE TABLE f (n INTEGER, name CHAR(20), PRIMARY KEY (n))',
                 "INSERT INTO f (n, name) VALUES (1, 'one')", 'SELECT n, name FROM f WHERE n > 0']:
        raw = text.encode()
        handle = num('<I', a.request(790, u32(db))[1][0])
        a.request(800, u32(handle) + u32(len(raw)) + value(raw) + u8(0) + u32(0xFFFFFFFF) + u32(1) + u32(1))
        a.request(810, u32(handle) + u16(0) + u8(0) + u8(0) + u8(0) + u8(0))
    cursor = num('<I', a.request(140, u32(db))[1][0])
    check(a.request(150, u32(cursor) + s('f') + u8(0) + u8(0))[0] == 0, 'recording: open cursor')
    check(a.request(1290, u32(cursor) + u32(100))[0] == 0, 'recording: block read')
    a.request(190, u32(cursor))
    a.request(1240)
    a.send(30)
    sessions.append(a.sock.sent)

    e = recorded(port, encrypted=True)
    e.handshake()
    check(e.login('ann', 'a')[0] == 0, 'recording: enciphered login')
    e.request(60, s('laps') + u8(0))
    e.request(900)
    e.request(1250)
    e.request(1090)
    e.sock.close()
    sessions.append(e.sock.sent)

    old = recorded(port, 40800)
    old.handshake()
    old.login('bob', 'b')
    old.request(60, s('laps') + u8(0))
    old.request(1240)
    old.send(30)
    sessions.append(old.sock.sent)

    gone = Client(port)
    values = gone.handshake()[1]
    handle, session_id = num('<I', values[0]), values[4].decode()
    gone.login('ann', 'a')
    gone.sock.close()
    time.sleep(0.2)
    back = recorded(port)
    check(back.reconnect(handle, session_id)[0] == 0, 'recording: re-connection')
    back.request(1240)
    back.send(30)
    sessions.append(back.sock.sent)
    return sessions


def values_of(body):
    """The values of a plain frame's body, or None when they do not parse."""
    out, at = [], 0
    while at < len(body):
        if at + 4 > len(body):
            return None
        n = struct.unpack('<I', body[at:at + 4])[0]
        if at + 4 + n > len(body):
            return None
        out.append(body[at + 4:at + 4 + n])
        at += 4 + n
    return out


def mutate_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(5)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        elif kind == 2:
            del data[at:at + rng.randint(1, 16)]
        elif kind == 3 and at + 4 <= len(data):
            data[at:at + 4] = struct.pack('<I', rng.choice(INTERESTING))
        elif data:
            data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def rebuilt(rng, f):
    """The frame built again, well formed, around mutated values."""
    code = struct.unpack('<H', f[21:23])[0] if len(f) >= 23 else rng.choice(CODES)
    length = struct.unpack('<I', f[23:27])[0] if len(f) >= 27 else 0
    parsed = values_of(f[27:27 + length]) or []
    if parsed and rng.randrange(2):
        i = rng.randrange(len(parsed))
        parsed[i] = mutate_bytes(rng, parsed[i])
    elif rng.randrange(2):
        parsed.append(struct.pack('<I', rng.choice(INTERESTING))[:rng.choice([1, 2, 4])])
    else:
        parsed = parsed[:rng.randrange(len(parsed) + 1)]
    if rng.randrange(4) == 0:
        code = rng.choice(CODES)
    return frame(code, b''.join(value(v) for v in parsed))


def mutate_frame(rng, f):
    f = bytearray(f)
    kind = rng.randrange(6)
    if kind == 0 and len(f) >= 20:
        f[16:20] = struct.pack('<I', rng.choice(INTERESTING + [len(f) - 1, len(f) + 1, len(f) + 8]))
    elif kind == 1 and len(f) >= 21:
        f[20] = rng.choice([1, 6, 9, 10, 16, 19, 99, 255])
    elif kind == 2 and len(f) >= 23:
        f[21:23] = struct.pack('<H', rng.choice(CODES))
    elif kind == 3 and len(f) >= 27:
        f[23:27] = struct.pack('<I', rng.choice(INTERESTING))
    elif kind == 4 and len(f) >= 31:
        at = 27 + rng.randrange(len(f) - 30)
        f[at:at + 4] = struct.pack('<I', rng.choice(INTERESTING))
    else:
        return mutate_bytes(rng, bytes(f))
    return bytes(f)


def mutated_session(rng, sessions):
    frames = list(rng.choice(sessions))
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(8)
        i = rng.randrange(len(frames))
        if kind == 0:
            frames[i] = mutate_frame(rng, frames[i])
        elif kind == 1:
            frames[i] = rebuilt(rng, frames[i])
        elif kind == 2:
            frames[i] = frames[i][:rng.randrange(len(frames[i]) + 1)]
            del frames[i + 1:]
        elif kind == 3:
            frames.insert(i, frames[i])
        elif kind == 4 and len(frames) > 1:
            del frames[i]
        elif kind == 5:
            j = rng.randrange(len(frames))
            frames[i], frames[j] = frames[j], frames[i]
        elif kind == 6:
            frames.insert(i, rng.choice(rng.choice(sessions)))
        else:
            frames[i] = mutate_bytes(rng, frames[i])
    return frames[:MAX_FRAMES]


def replay(port, frames):
    """Sends the frames, reading whatever comes back, until the server ends
    the connection or the session's bound passes."""
    deadline = time.monotonic() + SESSION_SECONDS
    try:
        sock = socket.create_connection(('127.0.0.1', port), timeout=5)
    except OSError:
        return
    try:
        sock.setblocking(False)
        pending = b''.join(frames)
        while pending and time.monotonic() < deadline:
            readable, writable, _ = select.select([sock], [sock], [], 0.5)
            if readable and not sock.recv(65536):
                return
            if writable:
                pending = pending[sock.send(pending):]
        sock.shutdown(socket.SHUT_WR)
        while time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 0.5)
            if readable and not sock.recv(65536):
                return
    except OSError:
        return
    finally:
        sock.close()


def answers_clock(port):
    """True when a fresh client logs in and gets 1240 answered."""
    try:
        c = Client(port)
        c.sock.settimeout(WATCHDOG_SECONDS)
        if c.handshake()[0] != 0 or c.login('root', 'r')[0] != 0:
            return False
        status, values = c.request(1240)
        c.send(30)
        c.sock.close()
        return status == 0 and len(values) == 1 and len(values[0]) == 8
    except (OSError, TypeError):
        return False


def keep(scratch, burst, sessions):
    folder = os.path.join(scratch, 'findings', 'burst-%d' % burst)
    os.makedirs(folder, exist_ok=True)
    for i, frames in enumerate(sessions):
        with open(os.path.join(folder, 'session-%02d' % i), 'wb') as f:
            f.write(b''.join(frames))
    print('the burst\'s sessions are in', folder, flush=True)


def fuzz(port, scratch, seconds, seed):
    sessions = record_sessions(port)
    check(answers_clock(port), 'the watchdog is answered before the fuzzing')
    rng = random.Random(seed)
    ended = time.monotonic() + seconds
    bursts = replays = 0
    with ThreadPoolExecutor(WORKERS) as pool:
        while time.monotonic() < ended:
            burst = [mutated_session(rng, sessions) for _ in range(BURST)]
            list(pool.map(lambda frames: replay(port, frames), burst))
            bursts += 1
            replays += len(burst)
            if not answers_clock(port):
                check(False, '1240 is answered after burst %d (seed %d)' % (bursts, seed))
                keep(scratch, bursts, burst)
                break
    print('%d mutated sessions in %d bursts, seed %d' % (replays, bursts, seed), flush=True)


def replay_findings(port, folder):
    record_sessions(port)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            replay(port, [f.read()])
        if not answers_clock(port):
            check(False, '1240 is answered after %s' % name)
            return


def main():
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else float(os.environ.get('KORVEX_SMOKE_SECONDS', 30))
    seed = int(os.environ.get('KORVEX_FUZZ_SEED', '1'))
    findings = os.environ.get('KORVEX_SMOKE_REPLAY')
    if findings:
        code = serve(lambda port, scratch: replay_findings(port, findings))
    else:
        code = serve(lambda port, scratch: fuzz(port, scratch, seconds, seed))
    if code:
        log = os.path.join(sys.argv[3], 'server.log')
        if os.path.exists(log):
            with open(log, errors='replace') as f:
                print(f.read()[-4000:])
    return code


if __name__ == '__main__':
    sys.exit(main())
