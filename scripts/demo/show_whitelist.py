"""Prints the last whitelist a camera simulator loaded (its /sim/loaded answer on standard input)."""
import json
import sys

loads = json.load(sys.stdin)["loads"]
if not loads:
    sys.exit("The camera loaded nothing.")
last = loads[-1]
print("  file %s, %d bytes, well formed: %s" % (last["file"], len(last["bytes_hex"]) // 2, last["well_formed"]))
print("  bytes: " + last["bytes_hex"][:6] + " (byte-order mark) ...")
for line in last["lines"]:
    print("  " + line)
