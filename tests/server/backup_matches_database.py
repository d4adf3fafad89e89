#!/usr/bin/env python3
"""Compares a downloaded backup with the database it was taken from.

Usage: backup_matches_database.py <backup> <database file> <work folder>
       backup_matches_database.py --databases <backup> <first> <restored> <work folder>

Every attribute of every row in the backup's DBTables is decoded with the
standard library's quoted-printable decoder and compared with the value
isql-fb reads from the (stopped) embedded database. The database values are
read as octets, which isql shows as hex, so texts, numbers, time stamps and
binary blobs arrive as their exact bytes. A NULL is compared as the empty
text, which is how the backup writes it. Time stamps compare by their
value: the backup leaves out a zero part of a second and a zero time of day.

Prints one line per difference and, last, "compared <TYPE>=<non-empty
values> ..." per column type; exits 1 when anything differs.

With --databases, every table of the backup is compared row by row between
the first database and the one the backup was restored into, the same way;
an empty text may come back as NULL.
"""
import quopri
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TYPES = {7: "SMALLINT", 8: "INTEGER", 10: "FLOAT", 12: "DATE", 13: "TIME", 14: "CHAR", 16: "BIGINT",
         27: "DOUBLE", 35: "TIMESTAMP", 37: "VARCHAR", 261: "BLOB"}
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d)(?: (\d\d:\d\d:\d\d)(?:\.(\d{1,4}))?)?$")


def isql(work, database, statements):
    script = work + "compare.sql"
    with open(script, "w", encoding="ascii") as f:
        f.write("CONNECT '%s' USER 'SYSDBA';\nSET LIST ON;\n%s\n" % (database, statements))
    run = subprocess.run(["isql-fb", "-q", "-i", script], capture_output=True)
    if run.returncode != 0 or run.stderr:
        sys.exit("isql-fb failed: " + run.stderr.decode("utf-8", "replace"))
    return run.stdout.decode("ascii", "replace")


def list_lines(output):
    """The (name, value) lines of isql's list mode."""
    for line in output.splitlines():
        match = re.match(r"^(\S+) *(.*)$", line)
        if match:
            yield match.group(1), match.group(2).rstrip()


def stamp(text):
    match = STAMP.match(text)
    if not match:
        return text
    return "%s %s.%s" % (match.group(1), match.group(2) or "00:00:00", (match.group(3) or "").ljust(4, "0"))


def read_tables(work, database, names):
    """The columns (name, kind) and the rows (ID -> values as isql shows
    them) of each table."""
    quoted = ", ".join("'%s'" % name for name in names)
    columns = {name: [] for name in names}
    catalog = isql(work, database,
                   "select trim(r.rdb$relation_name) as T, trim(r.rdb$field_name) as C, f.rdb$field_type as K "
                   "from rdb$relation_fields r join rdb$fields f on f.rdb$field_name = r.rdb$field_source "
                   "where r.rdb$relation_name in (%s) order by r.rdb$relation_name, r.rdb$field_position;"
                   % quoted)
    table = column = None
    for key, value in list_lines(catalog):
        if key == "T":
            table = value
        elif key == "C":
            column = value
        elif key == "K":
            columns[table].append((column, TYPES.get(int(value), value)))
    statements = []
    for name in names:
        if not columns[name]:
            continue
        casts = ", ".join("cast(%s as varchar(2000) character set octets) as C%d" % (column, i)
                          for i, (column, _) in enumerate(columns[name]))
        statements.append("select '%s' as TBL from rdb$database;" % name)
        statements.append("select %s from %s;" % (casts, name))
    rows = {name: {} for name in names}
    table = None
    row = None
    for key, value in list_lines(isql(work, database, "\n".join(statements))):
        if key == "TBL":
            table = value
        elif key == "C0":
            row = [value]
            rows[table][bytes.fromhex(value).decode("utf-8")] = row
        elif key.startswith("C"):
            row.append(value)
    return columns, rows


def compare_databases(names, work, first, second):
    """Every row of the tables `names` in `second` equals the one in
    `first`; an empty text may have become NULL."""
    columns, expected = read_tables(work, first, names)
    _, actual = read_tables(work, second, names)
    differences = 0
    for name in names:
        if not columns[name]:
            print("%s: not in the database" % name)
            differences += 1
        for key in sorted(set(expected[name]) | set(actual[name])):
            a, b = expected[name].get(key), actual[name].get(key)
            if a is None or b is None:
                print("%s %s: only in the %s database" % (name, key, "restored" if a is None else "first"))
                differences += 1
                continue
            for (column, _), x, y in zip(columns[name], a, b):
                if x != y and not (x == "" and y == "<null>"):
                    print("%s %s %s: first %r, restored %r" % (name, key, column, x, y))
                    differences += 1
    print("compared %d tables, %d rows" % (len(names), sum(len(rows) for rows in expected.values())))
    return 1 if differences else 0


def main():
    if sys.argv[1] == "--databases":
        # The tables of the backup, compared between two databases.
        names = [table.tag for table in ElementTree.parse(sys.argv[2]).getroot().find("DBTables")]
        return compare_databases(names, sys.argv[5], sys.argv[3], sys.argv[4])
    backup, database, work = sys.argv[1], sys.argv[2], sys.argv[3]
    tables = ElementTree.parse(backup).getroot().find("DBTables")
    columns, rows = read_tables(work, database, [table.tag for table in tables])
    for name, kinds in columns.items():
        if not kinds:
            print("%s: not in the database" % name)
    differences = 0
    compared = {}
    for element in tables:
        name = element.tag
        kinds = columns[name]
        seen = set()
        for dataset in element:
            decoded = {key.upper(): quopri.decodestring(value.encode("ascii"))
                       for key, value in dataset.attrib.items()}
            if sorted(decoded) != sorted(column for column, _ in kinds):
                print("%s: backup columns %s, database columns %s"
                      % (name, sorted(decoded), [column for column, _ in kinds]))
                differences += 1
                continue
            key = decoded["ID"].decode("utf-8")
            seen.add(key)
            stored = rows[name].get(key)
            if stored is None:
                print("%s %s: in the backup, not in the database" % (name, key))
                differences += 1
                continue
            for (column, kind), value in zip(kinds, stored):
                expected = b"" if value == "<null>" else bytes.fromhex(value)
                actual = decoded[column]
                if kind == "TIMESTAMP":
                    expected = stamp(expected.decode("ascii")).encode("ascii")
                    actual = stamp(actual.decode("ascii", "replace")).encode("ascii")
                if actual != expected:
                    print("%s %s %s: backup %r, database %r" % (name, key, column, actual, expected))
                    differences += 1
                elif expected:
                    compared[kind] = compared.get(kind, 0) + 1
        for key in sorted(set(rows[name]) - seen):
            print("%s %s: in the database, not in the backup" % (name, key))
            differences += 1
    print("compared " + " ".join("%s=%d" % item for item in sorted(compared.items())))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
