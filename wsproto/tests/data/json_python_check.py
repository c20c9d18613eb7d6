"""Independent check of the JSON writer and reader against Python's json module.

usage: json_python_check.py VALUES ACCEPTED
VALUES: one case a line: the value in a neutral token form, a tab, and the hex of
what our writer produced for it; each must equal json.dumps(value,
ensure_ascii=False, separators=(",", ":")) byte for byte.
ACCEPTED: one document a line, in hex, that our reader accepted; json.loads must
accept each too.
"""
import json
import struct
import sys


def parse(tokens, i):
    t = tokens[i]
    kind, rest = t[0], t[1:]
    if kind == "n":
        return None, i + 1
    if kind == "b":
        return rest == "1", i + 1
    if kind in "iu":
        return int(rest), i + 1
    if kind == "f":
        return struct.unpack("<f", bytes.fromhex(rest))[0], i + 1
    if kind == "s":
        return bytes.fromhex(rest).decode("utf-8"), i + 1
    if kind == "a":
        out, i = [], i + 1
        for _ in range(int(rest)):
            v, i = parse(tokens, i)
            out.append(v)
        return out, i
    if kind == "o":
        out, i = {}, i + 1
        for _ in range(int(rest)):
            k, i = parse(tokens, i)
            v, i = parse(tokens, i)
            out[k] = v
        return out, i
    raise ValueError("bad token " + t)


def main():
    failures = 0
    with open(sys.argv[1], encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            neutral, ours = line.rstrip("\n").split("\t")
            tokens = neutral.split(" ")
            value, end = parse(tokens, 0)
            assert end == len(tokens), line
            want = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            got = bytes.fromhex(ours)
            if want != got:
                failures += 1
                print("value %d: python %r, ours %r" % (n, want, got))
    with open(sys.argv[2], encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            doc = bytes.fromhex(line.strip())
            try:
                json.loads(doc)
            except Exception as e:  # noqa: BLE001 - any refusal is a finding
                failures += 1
                print("document %d refused by python (%s): %r" % (n, e, doc[:200]))
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
