"""Prints each user of a Biostar2 simulator state (read from standard input) with plates and cards."""
import json
import sys

state = json.load(sys.stdin)
for user in state["users"]:
    fields = {f["custom_field"]["name"]: f["item"] for f in user.get("user_custom_fields", [])}
    plates = "; ".join(v for v in fields.values() if v) or "(no plate)"
    cards = ", ".join(c["card_id"] for c in user.get("cards", [])) or "(none)"
    print("  %-8s %-12s plates: %-20s cards: %s" % (user["user_id"], user["name"], plates, cards))
