# The two ways in: `make run` starts Lanternwick (the desktop application where a display exists), `make test` builds and runs every test;
# `make check-threads` runs Clang's lock analysis over the tree.
# All install the Debian packages they need first.

JOBS ?= $(shell nproc)
CONFIGURE = mkdir -p build && cmake -S . -G Ninja -Wno-dev
CONFIGURE_LOG = build/configure.log

.PHONY: deps run test bench bench-proxy build-release build-test check-layers check-threads

deps:
	@bash scripts/install-deps

# Optimized, with line tables only (-g1), kept in a file beside each program ("lanternwick.debug"):
# a crash's stack under gdb still names each frame's function, file and line, while the program
# stays near the size of its code (full debug information inside would make it thirty times that).
build-release: deps
	@$(CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DLANTERNWICK_TESTS=OFF >$(CONFIGURE_LOG) || { cat $(CONFIGURE_LOG); exit 1; }
	@cmake --build build/release -j $(JOBS)

# Where a display exists the desktop application (window, tray item and account service in one
# process); elsewhere the account service alone.
run: build-release
	@if [ -n "$${DISPLAY}$${WAYLAND_DISPLAY}" ]; then ./build/release/orvane-lanternwick; \
	else ./build/release/cli/lanternwick serve; fi

# Line tables only (-g1): the sanitizers' stacks keep each frame's file and line, and the compile
# and the link take less time and the tree less disk than with full debug information.
build-test: deps
	@$(CONFIGURE) -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DLANTERNWICK_SANITIZE=ON -DLANTERNWICK_BENCH=ON -DLANTERNWICK_SIGNED_BUILD=OFF -DLANTERNWICK_TEST_HOOKS=ON >$(CONFIGURE_LOG) || { cat $(CONFIGURE_LOG); exit 1; }
	@cmake --build build/test -j $(JOBS)

# The layering and circle checks come first: a tree that breaks its layers is not worth building.
check-layers:
	@python3 scripts/check-layers
	@python3 scripts/check-cycles

test: check-layers
	@$(MAKE) --no-print-directory build-test JOBS=$(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@$(CONFIGURE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DLANTERNWICK_TESTS=OFF -DLANTERNWICK_BENCH=ON >$(CONFIGURE_LOG) || { cat $(CONFIGURE_LOG); exit 1; }
	@cmake --build build/bench -j $(JOBS)
	@echo "Benchmarks are in build/bench/bench/; see bench/README.md."

# The proxy against the provider stand-in direct and nginx (bench/README.md).
bench-proxy: bench
	@bash bench/proxy_bench.sh

# Clang's thread-safety analysis over every source: configured with clang++-14 only for its
# compile commands (without precompiled headers, which are never built here); nothing is built.
# Sources are checked eight to a compile, and a source that reaches no annotated lock is not
# compiled at all (scripts/check-threads); the tree is configured without the build's batches, so
# the script groups the sources it checks itself. Each check goes through ccache, so a check whose
# sources are unchanged since it passed is skipped.
check-threads: deps
	@$(CONFIGURE) -B build/threads -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DLANTERNWICK_TEST_BATCHES=OFF -DLANTERNWICK_BENCH=ON >$(CONFIGURE_LOG) || { cat $(CONFIGURE_LOG); exit 1; }
	@python3 scripts/check-threads build/threads -j $(JOBS)
