# The two commands of a fresh Debian 12 machine: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TIDY_BUILD ?= build-tidy
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: minutes per fuzz target
MINUTES    ?= 10
# The RSA key the Chromium extension's CRX is signed with, a file never committed:
# `make package EXTENSION_KEY=FILE` (the extension's ID follows from it; without it, no CRX). A
# Mozilla-signed Firefox add-on for the package: FIREFOX_XPI=FILE.
EXTENSION_KEY ?=
FIREFOX_XPI   ?=
# `make test` packs with a throwaway key and an unsigned add-on of its own, made here.
TEST_EXTENSION_KEY := $(BUILD)/test-extension-key.pem
TEST_FIREFOX_XPI   := $(BUILD)/test-unsigned.xpi

.PHONY: all deps npm build build-asan build-fuzz tidy test test-normal test-asan test-fuzz fuzz demo demo-browser package bench soak format clean

all: build

deps:
	./scripts/install-deps.sh

# The browser tests' npm packages (pinned in tests/browser/package-lock.json).
npm:
	./scripts/install-npm.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSORA_SANITIZE=ON $(CMAKE_FLAGS)

# Each build states its key and add-on (none unless given), so a package never carries the
# tests' throwaway ones by mistake.
build: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DTESSORA_EXTENSION_KEY=$(abspath $(EXTENSION_KEY)) \
	  -DTESSORA_FIREFOX_XPI=$(abspath $(FIREFOX_XPI)) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz targets (tests/fuzz): clang with libFuzzer, ASan and UBSan; only the fuzz executables.
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTESSORA_FUZZ=ON $(CMAKE_FLAGS)

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

$(TEST_EXTENSION_KEY):
	mkdir -p $(BUILD)
	openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $@ 2>/dev/null

$(TEST_FIREFOX_XPI): $(wildcard browser/extension/* browser/extension/lib/*)
	mkdir -p $(BUILD)
	python3 packaging/crx3.py xpi --source browser/extension --output $@

# The normal build's package is the test package: a throwaway key and an unsigned add-on.
test-normal: EXTENSION_KEY = $(TEST_EXTENSION_KEY)
test-normal: FIREFOX_XPI = $(TEST_FIREFOX_XPI)
test-normal: deps $(TEST_EXTENSION_KEY) $(TEST_FIREFOX_XPI) build npm
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every fuzz target for about a minute from its seeds, two at a time. A finding fails the run and
# its reproducer is kept in tests/fuzz/regressions/<target>/, which every test run replays.
test-fuzz: build-fuzz
	TESSORA_FUZZ_SECONDS=60 ctest --test-dir $(FUZZ_BUILD) -L '^fuzz$$' --output-on-failure -j 2

# clang-tidy (.clang-tidy) over every source, tests and tools included, from the compile commands
# of a clang-configured build (nothing is built there). Any finding fails; units found clean are
# remembered, so a second run checks only what changed.
$(TIDY_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)

# The compile commands are written anew each time, so a changed CMakeLists never leaves
# clang-tidy reading stale definitions and include folders.
tidy: deps $(TIDY_BUILD)/build.ninja
	cmake -S . -B $(TIDY_BUILD) > /dev/null
	./scripts/tidy.py $(TIDY_BUILD) --jobs $(JOBS)

test: test-normal test-asan tidy test-fuzz

# Every fuzz target for MINUTES minutes; with RUNS=N for N executions each instead (FUZZ_TARGETS
# picks targets by a ctest regular expression, e.g. FUZZ_TARGETS='asn1|verify').
# Long runs keep ASan's quarantine at 16 MB (why: tests/fuzz/README.md).
FUZZ_TARGETS ?= .
FUZZ_ASAN_OPTIONS ?= quarantine_size_mb=16
fuzz: build-fuzz
ifdef RUNS
	ASAN_OPTIONS=$(FUZZ_ASAN_OPTIONS) TESSORA_FUZZ_RUNS=$(RUNS) ctest --test-dir $(FUZZ_BUILD) \
	  -L '^fuzz$$' -R '$(FUZZ_TARGETS)' --output-on-failure -j 2 --timeout 604800
else
	ASAN_OPTIONS=$(FUZZ_ASAN_OPTIONS) TESSORA_FUZZ_SECONDS=$$(( $(MINUTES) * 60 )) \
	  ctest --test-dir $(FUZZ_BUILD) -L '^fuzz$$' -R '$(FUZZ_TARGETS)' --output-on-failure -j 2 \
	  --timeout $$(( $(MINUTES) * 60 + 600 ))
endif

demo: build
	./tools/demo.sh $(BUILD)

# The demo page on localhost in Chromium with the extension (needs a display).
demo-browser: build
	./browser/demo/demo-browser.sh $(BUILD)

# The Debian package, $(BUILD)/tessora_<version>_<arch>.deb, with the CRX when EXTENSION_KEY
# names the key and the Firefox policy when FIREFOX_XPI names a signed add-on.
package: build
	cmake --build $(BUILD) --target package
	@[ -n "$(EXTENSION_KEY)" ] || echo "No EXTENSION_KEY: the package carries no CRX, so the" \
	  "Chromium-family browsers get the extension only by hand (docs/browser-registration.md)"
	@[ -n "$(FIREFOX_XPI)" ] || echo "No FIREFOX_XPI: the package sets no Firefox policy"

bench: build
	./$(BUILD)/bench/tessora-bench

# One host, 100000 mixed requests; its memory and descriptors every 10000 (SOAK_REQUESTS=N).
SOAK_REQUESTS ?= 100000
soak: build
	./$(BUILD)/bench/tessora-soak $(SOAK_REQUESTS) --check

format:
	find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TIDY_BUILD)
