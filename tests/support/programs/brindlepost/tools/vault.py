#!/usr/bin/env python3
# Stands in for the vault's listing script: "list" prints the home's "listing" file when there is
# one, else a listing of an Anthropic, an OpenRouter, an expired and an OpenAI key among lines that
# name no usable provider key.
import os
import sys

HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = """team-a/prod/ANTHROPIC_API_KEY  (secret, expires 2027-01-31, rotated 2026-07-01)
team-a/prod/OPENROUTER_API_KEY  (secret)
old/prod/ANTHROPIC_API_KEY  (secret, EXPIRED 2025-01-01)
team-a/prod/OPENAI_API_KEY  (secret)
team-a/prod/OPENROUTER_MGMT_KEY  (secret)
team-a/prod/GITHUB_TOKEN  (secret)
"""

if sys.argv[1:] != ["list"]:
    sys.exit(2)
listing = os.path.join(HOME, "listing")
sys.stdout.write(open(listing).read() if os.path.exists(listing) else DEFAULT)
