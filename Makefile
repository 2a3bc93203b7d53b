# make run:  builds the sandbox game folder and plays one session in it with the mod loaded.
# make test: every test, natively (sanitizers), under Wine, the bounded fuzz run, and two builds of
#            the release from fresh clones compared byte for byte.
# make dist: the release archive build/dist/Oakhollow-<version>-win64.zip, its SHA256SUMS and BUILDINFO.
# make bench: the scanner benchmark, and the cost of finding the running game's code under Wine.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

WINE_RUN := $(CURDIR)/cmake/wine-run
# Kept running for the whole test run: a fresh Wine server per test costs seconds.
WINESERVER := /usr/lib/wine/wineserver
export WINEPREFIX := $(CURDIR)/build/wineprefix
SANDBOX := $(CURDIR)/build/sandbox
WERROR := $(if $(CI),-DOAKHOLLOW_WERROR=ON,)
FUZZ_SECONDS ?= 60

.PHONY: run test dist bench deps wine-prefix format format-check test-native test-windows test-fuzz \
	test-reproducible

run: deps wine-prefix
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target sandbox
	cd $(SANDBOX) && $(WINE_RUN) game.exe
	@echo
	@echo "Log file:      $(SANDBOX)/sandbox-host.log"
	@echo "Configuration: $(SANDBOX)/config/Oakhollow.cfg"

test: deps format-check test-fuzz test-native test-windows test-reproducible

test-native:
	cmake --preset native $(WERROR) >/dev/null
	cmake --build --preset native
	ctest --preset native -j2

# The archive test unpacks what make dist made.
test-windows: wine-prefix dist
	cmake --preset windows $(WERROR) >/dev/null
	cmake --build --preset windows
	$(WINESERVER) -p && $(WINE_RUN) cmd /c exit >/dev/null 2>&1 || true
	status=0; ctest --preset windows -j2 || status=$$?; $(WINESERVER) -k || true; exit $$status

# Builds the committed state (HEAD) twice, in temporary clones: two cold dist builds, 1.5 to 2.5
# minutes here.
test-reproducible:
	scripts/check-reproducible

test-fuzz:
	cmake --preset fuzz $(WERROR) >/dev/null
	cmake --build --preset fuzz
	cmake -E env FUZZ_SECONDS=$(FUZZ_SECONDS) $(CURDIR)/fuzz/run-all build/fuzz/bin

dist: deps
	cmake --preset dist $(WERROR) >/dev/null
	cmake --build --preset dist
	@cat build/dist/SHA256SUMS

bench: deps wine-prefix
	cmake --preset bench >/dev/null
	cmake --build --preset bench --target scan_bench
	build/bench/bin/scan_bench --record=bench/scan_record.txt
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target anchors_walk_bench
	$(WINE_RUN) build/windows/bin/anchors_walk_bench.exe

deps:
	@scripts/install-deps

# A new Wine prefix is set up on its first start; do it once, before anything runs in parallel.
wine-prefix:
	@if [ ! -f $(WINEPREFIX)/system.reg ]; then \
		mkdir -p $(WINEPREFIX); \
		$(WINE_RUN) wineboot --init >/dev/null 2>&1 || true; \
		$(WINESERVER) -w; \
	fi

FORMATTED = $(shell git ls-files '*.cpp' '*.h')

format:
	clang-format -i $(FORMATTED)

format-check:
	clang-format --dry-run --Werror $(FORMATTED)
