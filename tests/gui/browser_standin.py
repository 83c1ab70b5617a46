#!/usr/bin/env python3
"""A browser for the desktop tests and the demo: started by the desktop's URL opener (through BROWSER) with one
address, it does what a person's browser does at sign-in: loads the page over HTTPS, trusting only the CA
bundle the program trusts (MEROVANE_TEST_CA_BUNDLE), and follows the service's redirect back to the program's
loopback listener. Every address it was given is appended to BROWSER_STANDIN_LOG when that is set, so a test
can see what the program opened (the Drive page, a folder)."""
import os
import ssl
import sys
import urllib.request

address = sys.argv[-1]
log = os.environ.get("BROWSER_STANDIN_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(address + "\n")
if not address.startswith("https://") or "/desktop-auth/" not in address:
    sys.exit(0)  # anything but a sign-in page is only recorded
context = ssl.create_default_context(cafile=os.environ["MEROVANE_TEST_CA_BUNDLE"])
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context))
try:
    with opener.open(address, timeout=30) as answer:  # the redirect to http://127.0.0.1:P/callback is followed
        answer.read()
except Exception as failure:  # a browser shows the error page; the program sees no callback
    print("browser stand-in:", failure, file=sys.stderr)
    sys.exit(1)
