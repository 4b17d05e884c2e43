# Seeds at the request decoders' 1 MiB limit, written into the work corpus
# (argument 1): nesting that only the byte limit bounds, and values that end
# just inside and just past the limit.
import os
import sys

LIMIT = 1 << 20
out = sys.argv[1]
seeds = {
    "deep-open": b"[" * LIMIT,
    "deep-closed": b"[" * (LIMIT // 2) + b"]" * (LIMIT // 2),
    "deep-objects": b'{"a":' * (LIMIT // 6) + b"1" + b"}" * (LIMIT // 6),
    "value-at-limit": b'{"target":"' + b"a" * (LIMIT - 14) + b'"}',
    "value-past-limit": b'{"target":"' + b"a" * (LIMIT - 12) + b'"}',
    "padding-past-limit": b'{"target":"x"}' + b" " * LIMIT,
}
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    path = os.path.join(out, "seed-" + name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)
