#!/usr/bin/python3
"""compare_pnm.py A B: the largest difference of any sample of two binary
PGM/PPM files of equal size (maxval 255); exit status 2 when they differ in
kind or size."""
import sys


def read(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    return fields[0], int(fields[1]), int(fields[2]), data[pos + 1:]


a, b = read(sys.argv[1]), read(sys.argv[2])
if a[:3] != b[:3] or len(a[3]) != len(b[3]):
    print(f"different pictures: {a[:3]} {len(a[3])} and {b[:3]} {len(b[3])}")
    sys.exit(2)
print(max(abs(x - y) for x, y in zip(a[3], b[3])))
