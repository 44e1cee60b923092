"""pytest plugin loaded by scripts/sanitize.sh.

The test process checks for leaks when it exits. The processes it starts (test servers,
kernels, shell commands such as `sort`) keep AddressSanitizer's memory-error checks but
not the leak check: uninstrumented programs and other extensions would otherwise fail
on allocations of their own that they keep until exit.
"""
import os

os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0")
