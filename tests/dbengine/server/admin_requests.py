#!/usr/bin/env python3
"""The admin port of the database server over loopback, driven by the client
written apart from the engine (server_protocol.py), with the client versions
whose values differ: the connect's version and encryption rules, a 40800
client's user requests without the connection limit, and error replies with
and without their position numbers.

    admin_requests.py <dbserver> <config_file.py> <scratch folder>
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_protocol  # noqa: E402
from server_protocol import Client, check, num, s, serve, u8, u16, u32  # noqa: E402


def admin(version=44600, user='root', password='r'):
    c = Client(server_protocol.ADMIN_PORT[0], version, encrypted=True)
    status = c.handshake()[0]
    check(status == 0, 'admin connect of %d: %d' % (version, status))
    status = c.login(user, password)[0]
    check(status == 0, 'admin login of %d: %d' % (version, status))
    return c


def test_connect():
    for version, encrypted, expected in [(40000, True, 0), (49999, True, 0), (39999, True, 11286),
                                         (50000, True, 11286), (44600, False, 11277)]:
        c = Client(server_protocol.ADMIN_PORT[0], version, encrypted=encrypted)
        status, values = c.handshake()
        check(status == expected, 'admin connect %d %s: %d' % (version, encrypted, status))
        if expected:
            check(values == [] and c.closed(), 'a refused admin connect %d closes' % version)
        else:
            # Handle, server version, the identifier; the flag and the session
            # id only for the clients that know them.
            check(len(values) == (5 if version >= 43800 else 3) and num('<q', values[1]) == 44600,
                  'admin connect reply %d: %d values' % (version, len(values)))


def test_old_client_users():
    old = admin(40800)
    # No connection limit from a 40800 client: the user gets 100.
    check(old.request(860, s('veteran') + s('pw') + s('Old hand') + u8(0))[0] == 0, '40800 ADDUSER')
    status, values = old.request(890, s('veteran'))
    check(status == 0 and values == [b'', b'Old hand', b'\0'], '40800 GETUSER has no limit: %r' % values)
    new = admin()
    status, values = new.request(890, s('veteran'))
    check(status == 0 and values == [b'', b'Old hand', b'\0', struct.pack('<H', 100)],
          'GETUSER: an empty password and the limit of 100: %r' % values)
    # Error replies: eight texts, and two numbers from 40900 on.
    status, values = old.request(890, s('ghost'))
    check(status == 11291 and len(values) == 8 and values[0] == b'ghost', '40800 error reply %d' % status)
    status, values = new.request(890, s('ghost'))
    check(status == 11291 and len(values) == 10, 'error reply %d' % status)
    # A value of another width: 15002, and the connection goes on.
    check(new.request(860, s('wide') + s('p') + s('') + u8(0) + u32(5))[0] == 15002, 'wide limit refused')
    status, values = new.request(1000)
    check(status == 0 and num('<I', values[0]) == 0, 'the connection still serves')
    # The new user logs in on the main port with the password it was given.
    main = Client(PORT[0])
    main.handshake()
    check(main.login('veteran', 'pw')[0] == 0, 'the added user logs in')


def test_before_login():
    c = Client(server_protocol.ADMIN_PORT[0], encrypted=True)
    c.handshake()
    check(c.request(850)[0] == 11308, 'no request before the login')
    check(c.login('ann', 'a')[0] == 11289, 'only administrators log in')
    check(c.login('root', 'r')[0] == 0, 'a refused login leaves the connection open')
    check(c.login('root', 'r')[0] == 11308, 'a second login is refused')
    check(c.request(1240)[0] == 0, 'the session goes on')


PORT = []


def run_all(port, scratch):
    PORT.append(port)
    test_connect()
    test_before_login()
    test_old_client_users()


if __name__ == '__main__':
    sys.exit(serve(run_all))
