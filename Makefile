# make run:  builds the sandbox game folder and plays one session in it with the mod loaded.
# make test: every test, natively (sanitizers), under Wine, the bounded fuzz run, the README's
#            runnable commands, and two builds of the release from fresh clones compared byte for byte.
# make dist: the release archive build/dist/Oakhollow-<version>-win64.zip, its SHA256SUMS and BUILDINFO.
# make bench: the scanner benchmark (its report also in build/bench/scan_bench.json), short runs of
#            the other scan paths, their plot build/bench/scan_bench.png, the repair's search per
#            signature, the cost of finding the running game's code and of --make under Wine, and
#            the evaluation of signatures (made and repaired) on real releases fetched from the npm
#            registry. BENCH_CPU=6 pins the runs to core 6.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

WINE_RUN := $(CURDIR)/cmake/wine-run
# Kept running for the whole test run: a fresh Wine server per test costs seconds.
WINESERVER := /usr/lib/wine/wineserver
export WINEPREFIX := $(CURDIR)/build/wineprefix
SANDBOX := $(CURDIR)/build/sandbox
WERROR := $(if $(CI),-DOAKHOLLOW_WERROR=ON,)
FUZZ_SECONDS ?= 60
BENCH_CPU ?=
BENCH_PIN := $(if $(BENCH_CPU),taskset -c $(BENCH_CPU),)

.PHONY: run test dist bench deps bench-deps wine-prefix format format-check test-native test-windows test-fuzz \
	test-readme test-real-updates test-reproducible

run: deps wine-prefix
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target sandbox
	cd $(SANDBOX) && $(WINE_RUN) game.exe
	@echo
	@echo "Log file:      $(SANDBOX)/sandbox-host.log"
	@echo "Configuration: $(SANDBOX)/config/Oakhollow.cfg"

test: deps format-check test-fuzz test-native test-windows test-readme test-real-updates test-reproducible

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

# --make's signatures, and --repair of what broke, on one small pair of real releases (bench/real-updates/evaluate.py --small): the
# two fetched once into build/real-updates, then about 15 s. Skipped with a message when the npm
# registry can't be reached and CI is unset. First the evaluation's own tests (plain-byte
# signatures, the sites kept), which need neither the tool nor the registry.
test-real-updates: deps wine-prefix
	python3 -m unittest discover -s bench/real-updates -p 'test_*.py'
	cmake --preset windows $(WERROR) >/dev/null
	cmake --build --preset windows --target oakhollow-anchors
	python3 bench/real-updates/evaluate.py --small

# The blocks marked runnable in README.md and tools/README.md, on what the windows and dist builds
# made (a no-op build after test-windows); about half a minute.
test-readme: wine-prefix dist
	cmake --preset windows $(WERROR) >/dev/null
	cmake --build --preset windows
	$(WINESERVER) -p && $(WINE_RUN) cmd /c exit >/dev/null 2>&1 || true
	status=0; scripts/check-readme README.md tools/README.md || status=$$?; $(WINESERVER) -k || true; exit $$status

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

bench: bench-deps wine-prefix
	cmake --preset bench >/dev/null
	cmake --build --preset bench --target scan_bench repair_bench
	$(BENCH_PIN) build/bench/bin/scan_bench --record=bench/scan_record.txt --benchmark_out=build/bench/scan_bench.json --benchmark_out_format=json
	bench/scan-bench-paths build/bench/bin/scan_bench build/bench/scan_bench.json $(BENCH_PIN)
	shopt -s nullglob; bench/plot-scan-bench build/bench/scan_bench.png build/bench/scan_bench*.json
	$(BENCH_PIN) build/bench/bin/repair_bench
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target anchors_walk_bench make_bench oakhollow-anchors
	$(BENCH_PIN) $(WINE_RUN) build/windows/bin/anchors_walk_bench.exe
	$(BENCH_PIN) $(WINE_RUN) build/windows/bin/make_bench.exe
	python3 bench/real-updates/evaluate.py

deps:
	@scripts/install-deps

# gnuplot and jq, for the plot: only make bench needs them.
bench-deps:
	@scripts/install-deps --bench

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
