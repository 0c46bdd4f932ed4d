#!/usr/bin/env python3
"""The cursor, table, BLOB, filter and statement requests of the database
server over loopback, driven by the client written apart from the engine
(server_protocol.py): every request built from the protocol's value tables
and its reply's values checked, then a hostile client whose every request
must get an error reply while the session goes on, and names that must not
reach outside the database folder.

    server_requests.py <dbserver> <config_file.py> <scratch folder>
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_protocol import Client, check, num, s, serve, u8, u16, u32, value  # noqa: E402

STATE = 10          # values of a cursor state
STATE_BYTES = 0     # set once the bookmark size is known


def i32(n):
    return value(struct.pack('<i', n))


class Session:
    def __init__(self, port, user, password, version=44600):
        self.c = Client(port, version)
        self.c.handshake()
        check(self.c.login(user, password)[0] == 0, 'login %s' % user)
        status, values = self.c.request(60, s('laps') + u8(0))
        check(status == 0, 'open laps for %s: %d' % (user, status))
        self.db = num('<I', values[0])

    def req(self, code, data=b''):
        return self.c.request(code, data)

    def sql(self, text, live=0):
        status, values = self.req(790, u32(self.db))
        handle = num('<I', values[0])
        raw = text.encode('cp1252')
        status, values = self.req(800, u32(handle) + u32(len(raw)) + value(raw) + u8(live) + u32(0xFFFFFFFF) +
                                  u32(1) + u32(1))
        if status == 0:
            status, executed = self.req(810, u32(handle) + u16(0) + u8(0) + u8(0) + u8(0) + u8(0))
            values = values + executed
        return handle, status, values

    def cursor(self, table, exclusive=0):
        status, values = self.req(140, u32(self.db))
        check(status == 0 and len(values) == 1, '140 gives a handle')
        handle = num('<I', values[0])
        status, values = self.req(150, u32(handle) + s(table) + u8(exclusive) + u8(0))
        check(status == 0, '150 opens %s: %d' % (table, status))
        return handle, values


def position(state):
    """The position block taken from a cursor state's last three values."""
    return value(state[7]) + value(state[8]) + value(state[9])


def test_wire(port):
    a = Session(port, 'ann', 'a')
    _, status, values = a.sql('CREATE TABLE t (n INTEGER, notes MEMO, PRIMARY KEY (n))')
    check(status == 0 and values[0] == b'\x05' and values[5] == b't', 'CREATE TABLE properties %r' % values[:6])
    check(len(values) == 6 + 2, 'execution part: time and rows')
    for i in range(1, 6):
        a.sql("INSERT INTO t (n, notes) VALUES (%d, 'memo %d')" % (i, i))

    cur, opened = a.cursor('t')
    # Flags, data header, its text, two fields, index header, slots 0 and 31,
    # BLOB header, the state, the index number.
    check(len(opened) == 10 + STATE + 1, 'open reply has %d values' % len(opened))
    check(len(opened[0]) == 1 and opened[0] == b'\0' and opened[1] == b'\0', 'read-only and exclusive flags')
    check(len(opened[2]) == 512 and len(opened[6]) == 512 and len(opened[9]) == 512, 'three 512-byte headers')
    check(all(len(v) == 768 for v in opened[4:6] + opened[7:9]), '768-byte definitions')
    check(all(f[481:485] == b'\0\0\0\0' for f in opened[4:6]), 'no expression reference travels')
    fields = opened[4:6]
    n_offset = struct.unpack('<H', fields[0][172:174])[0]
    state = opened[10:10 + STATE]
    check(num('<I', state[6]) == 5, 'table record count in the state')
    bookmark_size = len(state[7])

    _, again = a.cursor('t')
    check(len(again) == STATE + 1 and len(again[0]) == 4, 'a second cursor gets no definition block')

    status, values = a.req(1290, u32(cur) + u32(100))
    check(status == 0 and len(values) == 1 + STATE + 3, '1290 record block')
    delivered = num('<I', values[1 + STATE])
    record_size = len(values[2 + STATE]) // max(delivered, 1)
    check(delivered == 5 and len(values[3 + STATE]) == 5 * bookmark_size, '1290 delivers 5 records and bookmarks')
    records, bookmarks = values[2 + STATE], values[3 + STATE]
    first = records[:record_size]
    first_bm = bookmarks[:bookmark_size]
    check(num('<i', first[n_offset + 1:n_offset + 5]) == 1, 'first record holds n = 1')

    for code, data, count in [(1300, u32(cur) + u32(2), 2), (1310, u32(cur) + u32(3) + u32(10), 3),
                              (1320, u32(cur) + u32(1) + value(first_bm) + u8(0) + u32(10), 4),
                              (1270, u32(cur) + u32(10), None), (1280, u32(cur) + u32(10), None)]:
        status, values = a.req(code, data)
        check(status == 0 and len(values) == 1 + STATE + 3, '%d shape' % code)
        if count is not None:
            check(num('<I', values[1 + STATE]) == count, '%d delivers %d: %d' % (code, count,
                                                                                num('<I', values[1 + STATE])))

    status, st = a.req(190, u32(cur))
    check(status == 0 and len(st) == STATE, '190 state')
    for code, data in [(200, u32(cur)), (210, u32(cur) + u32(2)), (330, u32(cur) + position(st)),
                       (380, u32(cur) + position(st)), (180, u32(cur) + position(st) + s('')),
                       (390, u32(cur))]:
        status, values = a.req(code, data)
        check(status == 0 and len(values) == STATE, '%d replies the state (%d, %d values)' % (code, status,
                                                                                              len(values)))
    check(a.req(400, u32(cur)) == (0, []), '400 unlock table')
    status, st = a.req(190, u32(cur))
    status, values = a.req(250, u32(cur) + position(st) + u32(3))
    check(status == 0 and len(values) == 3 * (2 + STATE), '250 with count 3 gives three entries')
    status, values = a.req(260, u32(cur) + position(values[-1 - STATE:-1]) + u32(1))
    check(status == 0 and len(values) in (2 + STATE,), '260 gives one entry')
    status, values = a.req(340, u32(cur) + value(first_bm) + u8(0) + u8(0))
    check(status == 0 and values[0] == b'\x01' and len(values) == 1 + STATE, '340 finds the bookmark')
    st = values[1:]
    status, values = a.req(230, u32(cur) + position(st) + value(b'\0' * record_size) + u8(0))
    check(status == 0 and len(values) == 2 + STATE and values[-1] == first, '230 reads the first record')
    status, values = a.req(240, u32(cur) + position(st))
    check(status == 0 and values[2 + STATE:] == [struct.pack('<I', 6), b'memo 1'], '240 clone and its open BLOB')
    status, values = a.req(350, u32(cur) + position(st) + value(first_bm) + u32(0) +
                           u8(0) + u16(0) + u8(1))
    check(status == 0 and values[0] == b'\x01' and len(values) == 2 + STATE, '350 finds the key %d' % status)
    numbers = struct.pack('<H', 1) + b'\0' * 254
    status, values = a.req(360, u32(cur) + position(st) + u16(1) + value(numbers) + value(first) + u8(0) + u16(0) +
                           u8(0))
    check(status == 0 and values[0] == b'\x01' and len(values) == 1 + STATE, '360 locates')
    low = b'\0' * len(first_bm)
    high = b'\xff' * len(first_bm)
    status, values = a.req(370, u32(cur) + position(st) + value(low) + u32(0) + value(high) + u32(0))
    check(status == 0 and len(values) == STATE, '370 range (%d)' % status)
    check(a.req(420, u32(cur) + u32(3)) == (0, [b'\x01']), '420 semaphore')
    check(a.req(430, u32(cur) + u32(3)) == (0, [b'\x01']), '430 semaphore')
    status, values = a.req(451, u32(cur))
    check(status == 0 and len(values[0]) == 8 and num('<q', values[0]) > 0, '451 table size')
    status, values = a.req(710, u32(cur))
    check(status == 0 and len(values) >= 3, '710 text index parameters')
    check(a.req(450, u32(a.db) + s('t')) == (0, [b'\x01']), '450 t exists')
    check(a.req(450, u32(a.db) + s('nothing')) == (0, [b'\x00']), '450 no such table')
    check(a.req(310, u32(cur) + u8(1) + u8(0) + u8(1) + u8(1) + u8(1)) == (0, []), '310 flush')
    check(a.req(320, u32(cur)) == (0, []), '320 flush os buffers')

    # Callback filter without answers: no record passes; expression filters
    # need a tree only the engine's own saver writes.
    status, values = a.req(730, u32(cur) + u8(0) + u8(0))
    check(status == 0 and len(values) == 1, '730 callback filter')
    fh = num('<I', values[0])
    status, values = a.req(760, u32(cur) + position(st) + u32(fh))
    check(status == 0 and len(values) == STATE, '760 deactivate')
    status, values = a.req(740, u32(cur) + position(st) + u32(fh))
    check(status == 0 and len(values) == STATE, '740 drop')

    # Record blocks: add one, change it, delete it.
    fields_block = value(b'\x01' + struct.pack('<i', 77)) + value(b'\0' * 5) + value(b'')
    status, values = a.req(1340, u32(cur) + value(first) + value(first_bm) + fields_block)
    check(status == 0 and len(values) == STATE + 3 and num('<I', values[STATE]) == 1, '1340 adds (%d)' % status)
    added, added_bm = values[STATE + 1], values[STATE + 2]
    fields_block = value(b'\x01' + struct.pack('<i', 78)) + value(b'\x01' + struct.pack('<I', 3)) + value(b'abc')
    status, values = a.req(1350, u32(cur) + value(added) + value(added_bm) + fields_block)
    check(status == 0 and num('<I', values[STATE]) == 1, '1350 changes (%d)' % status)
    changed, changed_bm = values[STATE + 1], values[STATE + 2]
    status, values = a.req(1330, u32(cur) + u32(1) + value(changed) + value(changed_bm))
    check(status == 0 and len(values) == STATE + 2, '1330 refreshes')
    status, values = a.req(1360, u32(cur) + u32(1) + value(values[STATE]) + value(changed_bm))
    check(status == 0 and num('<I', values[STATE]) == 1, '1360 deletes one')

    # BLOBs on the first record.
    notes = 2
    status, values = a.req(340, u32(cur) + value(first_bm) + u8(0) + u8(0))
    st = values[1:]
    status, values = a.req(640, u32(cur) + u16(notes) + value(first) + u8(2) + u8(1) + u8(0))
    check(status == 0 and len(values) == 3 and values[2] == b'memo 1', '640 opens the memo: %r' % values[2:])
    opened_record = values[0]
    check(a.req(700, u32(cur) + u16(notes) + value(opened_record) + u8(1)) == (0, [struct.pack('<I', 6)]), '700')
    check(a.req(670, u32(cur) + u16(notes) + value(opened_record) + u32(5) + u32(100) + u8(1)) ==
          (0, [struct.pack('<I', 1), b'1']), '670 reads to the end')
    status, values = a.req(680, u32(cur) + u16(notes) + value(opened_record) + u32(6) + u32(2) + value(b'!!') + u8(1))
    check(status == 0 and len(values) == 1, '680 writes')
    status, values = a.req(690, u32(cur) + u16(notes) + value(opened_record) + u32(7) + u8(1))
    check(status == 0, '690 truncates')
    status, values = a.req(280, u32(cur) + position(st) + value(opened_record) + u8(1) + u8(1) + u32(0))
    check(status == 0 and len(values) == STATE, '280 modifies (%d)' % status)
    check(a.req(650, u32(cur) + u16(notes) + value(opened_record) + u8(1) + u8(0))[0] == 0, '650 frees')
    check(a.req(660, u32(cur) + u8(1)) == (0, []), '660 frees all')

    # Appending a record through 270 and deleting it through 290.
    rec = bytearray(first)
    rec[n_offset:n_offset + 5] = b'\x01' + struct.pack('<i', 90)
    status, values = a.req(270, u32(cur) + position(st) + value(bytes(rec)) + u8(1) + u32(0))
    check(status == 0 and len(values) == STATE and num('<I', values[6]) == 6, '270 appends (%d)' % status)
    st = values
    status, values = a.req(230, u32(cur) + position(st) + value(b'\0' * record_size) + u8(0))
    status, values = a.req(290, u32(cur) + position(st) + value(values[-1]) + u8(1))
    check(status == 0 and num('<I', values[6]) == 5, '290 deletes (%d)' % status)
    check(a.req(300, u32(cur)) == (0, []), '300 cancel')

    # Statements: a live result driven as a cursor, then freed with it.
    status, values = a.req(790, u32(a.db))
    sh = num('<I', values[0])
    text = b'SELECT * FROM t WHERE n > 2'
    status, values = a.req(800, u32(sh) + u32(len(text)) + value(text) + u8(1) + u32(0xFFFFFFFF) + u32(1) + u32(1))
    check(status == 0 and values[0] == b'\x01' and values[1] == b'\x01', '800 live SELECT')
    check(values[5] == b'laps' and num('<I', values[6]) == a.db, 'result database name and handle')
    rh = num('<I', values[7])
    status, values = a.req(810, u32(sh) + u16(0) + u8(0) + u8(0) + u8(0) + u8(0))
    check(status == 0 and len(values) == 2 + STATE and num('<I', values[4]) == 3, '810 SELECT state')
    status, values = a.req(1290, u32(rh) + u32(10))
    check(status == 0 and num('<I', values[1 + STATE]) == 3, 'the result cursor delivers 3')
    check(a.req(170, u32(rh))[0] != 0, 'a result cursor is not freed by 170')
    check(a.req(830, u32(sh) + s('laps') + s('saved') + u8(0)) == (0, []), '830 saves the result')
    check(a.req(820, u32(sh)) == (0, []), '820 frees the statement')
    check(a.req(190, u32(rh))[0] == 11308, 'its result cursor went with it')

    # Table maintenance through a closed cursor.
    check(a.req(160, u32(cur)) == (0, []), '160 closes')
    status, values = a.req(440, u32(cur) + s('t'))
    check(status == 0 and len(values) == 2 and len(values[0]) == 512, '440 data header')
    stop = u32(0xFFFFFFFF) + s(' ') + s('')
    create = (u32(cur) + s('made') + u8(0) + u32(0) + u16(1) + u16(0) + u8(0) + s('') + s('') + u32(4096) +
              u32(512) + u32(0) + stop + u8(0) + u16(2) + value(fields[0]) + value(fields[1]) + u8(0) +
              value(opened[7]) + value(opened[8]))
    check(a.req(470, create) == (0, []), '470 creates')
    check(a.req(530, u32(cur) + s('made') + s('renamed')) == (0, []), '530 renames')
    check(a.req(540, u32(cur) + s('renamed') + s('') + u8(0) + u8(0)) == (0, []), '540 optimizes')
    status, values = a.req(490, u32(cur) + s('renamed') + u8(1) + u8(0) + u8(0) + u8(0) + u8(0))
    check(status == 0 and values == [b'\x01'], '490 verifies')
    check(a.req(500, u32(cur) + s('renamed') + u8(0) + u8(0)) == (0, []), '500 upgrades (nothing to do)')
    alter = (u32(cur) + s('renamed') + u32(0) + u16(1) + u16(0) + u8(0) + s('') + s('') + u32(4096) + u32(512) +
             u32(0) + stop + u8(0) + u8(0) + u8(0) + u16(2) + value(fields[0]) + value(fields[1]) + u8(0) +
             value(opened[7]) + value(opened[8]))
    check(a.req(480, alter) == (0, []), '480 alters')
    status, values = a.req(150, u32(cur) + s('renamed') + u8(1) + u8(0))
    st = values[-1 - STATE:-1]
    check(a.req(630, u32(cur) + position(st))[0] == 0, '630 deletes all indexes')
    status, values = a.req(590, u32(cur) + position(st) + u8(0) + u8(0))
    check(status == 0 and num('<I', values[0]) == len(values[1]) and len(values) == 2 + STATE, '590 saves')
    stream = values[1]
    status, values = a.req(510, u32(cur))
    check(status == 0 and num('<I', values[6]) == 0, '510 empties')
    status, values = a.req(580, u32(cur) + position(values) + u32(len(stream)) + value(stream) + u8(0) + u8(0) +
                           u8(0))
    check(status == 0 and num('<I', values[6]) == 0, '580 loads an empty stream (%d)' % status)
    export = (u32(cur) + position(values) + s('out.txt') + u8(ord(',')) + u16(2) + value(fields[0]) +
              value(fields[1]) + s('') + s('') + u8(ord('.')) + u8(1) + u8(0))
    check(a.req(570, export)[0] == 0, '570 exports')
    check(a.req(560, export.replace(s('out.txt'), s('out.txt')))[0] == 0, '560 imports')
    status, values = a.req(620, u32(cur) + position(st) + s('nothing'))
    check(status != 0, '620 of an unknown index is an error')
    status, values = a.req(550, u32(cur) + s('laps') + s('copied') + u8(1) + u8(0) + u8(1))
    check(status == 0 and len(values) == STATE, '550 copies')
    check(a.req(160, u32(cur)) == (0, []), 'closed again')
    check(a.req(520, u32(cur) + s('copied')) == (0, []), '520 deletes')
    check(a.req(170, u32(cur)) == (0, []), '170 frees')
    check(a.req(190, u32(cur))[0] == 11308, 'a freed cursor is gone')
    return record_size, bookmark_size


def test_hostile(port, scratch, record_size, bookmark_size):
    a = Session(port, 'ann', 'a')
    cur, opened = a.cursor('t')
    st = opened[-1 - STATE:-1]
    status, values = a.req(1290, u32(cur) + u32(1))
    first, first_bm = values[2 + STATE], values[3 + STATE]
    notes = 2
    status, values = a.req(640, u32(cur) + u16(notes) + value(first) + u8(2) + u8(1) + u8(0))
    blob_record = values[0]
    other, _ = a.cursor('t')
    pos = u32(cur) + position(st)
    random.seed(5)
    noise = bytes(random.randrange(256) for _ in range(300))
    status_one = bytearray(first)
    status_one[0] = 1
    rows = [
        ('bookmark of 4111 bytes', 340, u32(cur) + value(b'b' * 4111) + u8(0) + u8(0)),
        ('bookmark of the wrong size', 330, u32(cur) + value(first_bm + b'x') + u8(0) + u8(0)),
        ('record one byte short', 270, pos + value(first[1:]) + u8(1) + u32(0)),
        ('1360 with mismatched lengths', 1360, u32(cur) + u32(2) + value(first) + value(first_bm * 2)),
        ('1330 count 0xFFFFFFFF', 1330, u32(cur) + u32(0xFFFFFFFF) + value(first) + value(first_bm)),
        ('GETBLOB of a record short', 670, u32(cur) + u16(notes) + value(blob_record[:-1]) + u32(0) + u32(5) + u8(1)),
        ('PUTBLOB past the end', 680, u32(cur) + u16(notes) + value(blob_record) + u32(100) + u32(1) + value(b'x') +
         u8(1)),
        ('PUTBLOB overflowing', 680, u32(cur) + u16(notes) + value(blob_record) + u32(1) + u32(0xFFFFFFFF) +
         value(b'x') + u8(1)),
        ('TRUNCATEBLOB to 0xFFFFFFFF', 690, u32(cur) + u16(notes) + value(blob_record) + u32(0xFFFFFFFF) + u8(1)),
        ('a foreign BLOB handle', 270, pos + value(first) + u8(1) + u32(1) + u32(999) + u8(0) + u32(0)),
        ('a BLOB of another cursor', 670, u32(other) + u16(notes) + value(blob_record) + u32(0) + u32(5) + u8(1)),
        ('random filter tree', 720, u32(cur) + u32(len(noise)) + value(noise) + u8(1) + u8(0) + u8(0)),
        ('tree size above its bytes', 720, u32(cur) + u32(10) + value(noise[:9]) + u8(1) + u8(0) + u8(0)),
        ('statement text shorter than L', 800, None),
        ('1025 fields', 470, None),
        ('31 secondary indexes', 470, None),
        ('1024 parameters', 810, None),
        ('status byte 1 and a taken key', 270, pos + value(bytes(status_one)) + u8(1) + u32(0)),
        ('a cursor handle of nothing', 190, u32(4000)),
    ]
    status, values = a.req(790, u32(a.db))
    sh = num('<I', values[0])
    fdef = opened[4]
    idx = opened[7]
    stop = u32(0xFFFFFFFF) + s(' ') + s('')

    def create(fields, secondary):
        v = (u32(cur) + s('h') + u8(0) + u32(0) + u16(1) + u16(0) + u8(0) + s('') + s('') + u32(4096) + u32(512) +
             u32(0) + stop + u8(0) + u16(fields))
        v += value(fdef) * fields + u8(secondary) + value(idx) * (secondary + 1) + value(opened[8])
        return v
    specials = {
        'statement text shorter than L': u32(sh) + u32(40) + value(b'SELECT * FROM t') + u8(0) + u32(0) + u32(1) +
        u32(1),
        '1025 fields': create(1025, 0),
        '31 secondary indexes': create(2, 31),
        '1024 parameters': u32(sh) + u16(1024) + value(fdef) * 1024 + u8(0) + u8(0) + u8(0) + u8(0),
    }
    a.req(160, u32(cur))
    for what, code, data in rows:
        if data is None:
            data = specials[what]
        if code == 470:
            a.req(160, u32(cur))
        else:
            a.req(150, u32(cur) + s('t') + u8(0) + u8(0))
            status, values = a.req(640, u32(cur) + u16(notes) + value(first) + u8(2) + u8(1) + u8(0))
            if status == 0 and code in (670, 680, 690) and 'another' not in what and 'short' not in what:
                data = data.replace(value(blob_record), value(values[0]))
        status, values = a.req(code, data)
        check(status not in (0, None), 'hostile: %s gets an error reply (%r)' % (what, status))
        status, values = a.req(1240)
        check(status == 0 and len(values) == 1, 'hostile: the session works after %s' % what)
    check(not os.path.exists(os.path.join(scratch, 'laps', 'h.dat')), 'no hostile table was made')


def test_names(port, scratch):
    r = Session(port, 'root', 'r')
    outside = os.path.join(scratch, 'outside')
    os.makedirs(outside)
    os.symlink(outside, os.path.join(scratch, 'laps', 'link'))
    before = sorted(os.listdir(scratch))
    r.sql('CREATE TABLE victim (n INTEGER)')
    cur, opened = r.cursor('victim')
    st = opened[-1 - STATE:-1]
    fields = opened[4:5]
    config = os.path.join(scratch, 'dbsrvr.scf')
    config_bytes = open(config, 'rb').read()

    def transfer(code, name):
        return r.req(code, u32(cur) + position(st) + s(name) + u8(ord(',')) + u16(1) + value(fields[0]) + s('') +
                     s('') + u8(ord('.')) + u8(0) + u8(0))[0]
    for name in ['/etc/passwd', '../x.txt', '..\\x.txt', config, 'dbsrvr.scf', 'link/x.txt', 'victim.dat',
                 'victim.idx', 'ostrak.lck', os.path.join(outside, 'x.txt')]:
        check(transfer(570, name) != 0, 'export to %s refused' % name)
        check(transfer(560, name) != 0, 'import from %s refused' % name)
    r.req(160, u32(cur))
    for name in ['../evil', 'a/b', 'a\\b', '..', '/tmp/evil', 'link/evil']:
        check(r.req(530, u32(cur) + s('victim') + s(name))[0] != 0, 'rename to %s refused' % name)
        check(r.req(550, u32(cur) + s('laps') + s(name) + u8(0) + u8(0) + u8(1))[0] != 0,
              'copy to %s refused' % name)
    for name in ['../victim', '/tmp/victim', 'a\\victim']:
        r.req(520, u32(cur) + s(name))
    _, status, _ = r.sql("EXPORT TABLE victim TO '../sql.txt'")
    check(status != 0, 'SQL EXPORT outside refused')
    _, status, _ = r.sql("SELECT * INTO \"../into\" FROM victim")
    check(status != 0, 'SELECT INTO outside refused')
    check(sorted(os.listdir(scratch)) == before, 'nothing new beside the database folder: %r' % os.listdir(scratch))
    check(os.listdir(outside) == [], 'nothing through the symlink')
    check(open(config, 'rb').read() == config_bytes, 'configuration unchanged')


def test_rights(port):
    b = Session(port, 'bob', 'b')
    cur, opened = b.cursor('t')
    check(opened[0] == b'\x01', 'bob is told the table is read-only')
    status, values = b.req(1290, u32(cur) + u32(1))
    first, first_bm = values[2 + STATE], values[3 + STATE]
    fields_block = value(b'\x01' + struct.pack('<i', 99)) + value(b'\0' * 5) + value(b'')
    for code, data in [(1340, u32(cur) + value(first) + value(first_bm) + fields_block),
                       (1350, u32(cur) + value(first) + value(first_bm) + fields_block),
                       (1360, u32(cur) + u32(1) + value(first) + value(first_bm))]:
        status, values = b.req(code, data)
        check(status == 11288, 'bob: %d refused (%r)' % (code, status))
    status, values = b.req(1290, u32(cur) + u32(100))
    check(num('<I', values[1 + STATE]) == 5, 'bob changed nothing')
    _, status, _ = b.sql('INSERT INTO t (n) VALUES (500)')
    check(status != 0, 'bob: INSERT refused')
    # An exclusive open writes.
    a = Session(port, 'ann', 'a')
    a.sql('CREATE TABLE ex (n INTEGER)')
    ex, opened = a.cursor('ex', exclusive=1)
    st = opened[-1 - STATE:-1]
    check(opened[1] == b'\x00', 'the second flag is the files-read-only flag, clear on an exclusive open')
    size = struct.unpack('<H', opened[2][45:47])[0]
    n_offset = struct.unpack('<H', opened[4][172:174])[0]
    rec = bytearray(size)
    rec[n_offset:n_offset + 5] = b'\x01' + struct.pack('<i', 600)
    status, values = a.req(270, u32(ex) + position(st) + value(bytes(rec)) + u8(1) + u32(0))
    check(status == 0, 'an exclusive open appends (%d)' % status)


def run_all(port, scratch):
    record_size, bookmark_size = test_wire(port)
    test_hostile(port, scratch, record_size, bookmark_size)
    test_rights(port)
    test_names(port, scratch)


if __name__ == '__main__':
    sys.exit(serve(run_all))
