#!/usr/bin/env python3
# Stands in for the vault's secret script:
#   use_secret.py run --vault-only --env ENV PROJECT NAME -- COMMAND...
# appends its arguments as one JSON line to the home's "use-secret-argv", then runs COMMAND with
# the slot's secret in the variable NAME and ends with its status. The secret is the home's
# "secret-NAME" file when there is one, else a fixed test key of the slot's provider. A home
# "use-secret-mode" of "locked" refuses with "use_secret: slot is locked" instead.
import json
import os
import subprocess
import sys

HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(reason):
    sys.stderr.write("use_secret: %s\n" % reason)
    sys.exit(1)


args = sys.argv[1:]
with open(os.path.join(HOME, "use-secret-argv"), "a") as record:
    record.write(json.dumps(args) + "\n")
if len(args) < 8 or args[:3] != ["run", "--vault-only", "--env"] or args[6] != "--":
    fail("usage: run --vault-only --env ENV PROJECT NAME -- COMMAND")
if os.environ.get("BRINDLEPOST_VAULT_ONLY") != "1":
    fail("vault-only runs need BRINDLEPOST_VAULT_ONLY=1")
mode_file = os.path.join(HOME, "use-secret-mode")
if os.path.exists(mode_file) and open(mode_file).read().strip() == "locked":
    fail("slot is locked")
env, project, name, command = args[3], args[4], args[5], args[7:]
secret_file = os.path.join(HOME, "secret-" + name)
if os.path.exists(secret_file):
    secret = open(secret_file).read()
elif name.startswith("OPENROUTER_"):
    secret = "sk-or-v1-standin-%s-%s" % (project, env)
else:
    secret = "sk-ant-api03-standin-%s-%s" % (project, env)
child_env = dict(os.environ)
child_env[name] = secret
sys.exit(subprocess.call(command, env=child_env))
