"""Settings and tallies of the fuzz suite.

QUOREL_FUZZ_EXAMPLES sets the examples per function (default 300); QUOREL_FUZZ_DEADLINE_MS
the time one example may take (default 5000, generous for the sanitizer build). At the
end the suite prints, per function, how many calls returned and how many raised each
exception type.
"""

import os
import resource

import hypothesis

import _fuzz_tally

EXAMPLES = int(os.environ.get("QUOREL_FUZZ_EXAMPLES", "300"))
DEADLINE_MS = float(os.environ.get("QUOREL_FUZZ_DEADLINE_MS", "5000"))

hypothesis.settings.register_profile(
    "quorel-fuzz",
    max_examples=EXAMPLES,
    deadline=DEADLINE_MS,
    database=None,
    print_blob=True,
    suppress_health_check=[hypothesis.HealthCheck.too_slow, hypothesis.HealthCheck.data_too_large],
)
hypothesis.settings.load_profile("quorel-fuzz")

# Arguments at the ends of the 32-bit range ask for memory no machine has; such a request
# must fail with MemoryError rather than take the machine down. Outside the sanitizer
# build (whose allocator is capped through ASAN_OPTIONS instead), the address space of
# this process is capped so that a request that would succeed here fails as it would on
# a smaller machine.
if os.environ.get("QUOREL_SANITIZED") != "1":
    cap = 6 << 30
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft > cap:
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))


def pytest_terminal_summary(terminalreporter):
    if not _fuzz_tally.TALLY:
        return
    terminalreporter.section("fuzz counts (examples per function)")
    for name, outcomes in sorted(_fuzz_tally.TALLY.items()):
        total = sum(outcomes.values())
        detail = ", ".join(f"{kind} {count}" for kind, count in outcomes.most_common())
        terminalreporter.write_line(f"{name}: {total} calls ({detail})")


