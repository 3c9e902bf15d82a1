# Thin wrapper: dependencies, build, run, test, install, package.
BUILD_DIR ?= build
# Every tree is configured from a preset of CMakePresets.json; the generator is
# Ninja when the machine has it (CMake reads CMAKE_GENERATOR for a new tree).
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
export CMAKE_GENERATOR ?= $(GENERATOR)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

WIN_BUILD_DIR ?= build-win
VERSION := $(shell grep -m1 -o 'brenvo-proxy VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
WIN_ZIP := brenvo-proxy-$(VERSION)-windows-x86_64.zip

PKG_BUILD_DIR ?= build-pkg

.PHONY: deps configure program build run test install package check-package test-asan test-tsan fuzz clean \
  windows test-windows windows-zip bench

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
	  cmake --preset default -B $(BUILD_DIR); \
	fi

# The program alone; "build" adds the tests and the files that are installed.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brenvo-proxy

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: program
	./$(BUILD_DIR)/brenvo-proxy run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure

# The stripped program, its man page, shell completion and systemd user unit
# below CMAKE_INSTALL_PREFIX (/usr/local unless the build was configured with
# another), or below $(DESTDIR) first when given.
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target install-files
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --strip

# The Debian package of the same files, for /usr, built without the tests in
# a directory of its own with Debian's hardening flags (all of them: the
# daemon reads what the network sends):
# $(PKG_BUILD_DIR)/brenvo-proxy_<version>_<arch>.deb.
package: export DEB_BUILD_MAINT_OPTIONS := hardening=+all
package: deps
	@if [ ! -f $(PKG_BUILD_DIR)/CMakeCache.txt ]; then \
	  CXXFLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake --preset package -B $(PKG_BUILD_DIR); \
	fi
	cmake --build $(PKG_BUILD_DIR) -j $(JOBS)
	cd $(PKG_BUILD_DIR) && cpack

# Installs that package on this machine, checks what a user meets of it and
# removes it again: as root, and not part of "make test" since it changes the
# system.
check-package: package
	bash scripts/check-package.sh $(PKG_BUILD_DIR)/brenvo-proxy_$(VERSION)_$$(dpkg --print-architecture).deb

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the unit tests under ThreadSanitizer, each in a build directory of its own.
test-asan: deps
	bash scripts/test-sanitized.sh asan

test-tsan: deps
	bash scripts/test-sanitized.sh tsan -LE e2e

# Every libFuzzer target in fuzz/ for FUZZ_SECONDS each, built with clang in
# build-fuzz; fails when one of them finds a crash.
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# brenvo-proxy beside stunnel, socat, HAProxy, nginx's stream proxy and
# direct TLS through one TLS gateway, as root in a network namespace of its
# own: about 14 minutes, or about 4 with BENCH_ARGS=--quick. Results go to
# bench-results/.
BENCH_ARGS ?=
bench: program
	@bash scripts/install-deps-bench.sh
	python3 bench/peers/run.py --bin $(BUILD_DIR)/brenvo-proxy $(BENCH_ARGS)

# Windows x86-64: cross-built with mingw-w64, tested under Wine.
windows:
	@prefix="$$(bash scripts/install-deps-windows.sh | tail -n 1)" && \
	if [ ! -f $(WIN_BUILD_DIR)/CMakeCache.txt ]; then \
	  BRENVO_WIN_DEPS="$$prefix" cmake --preset windows -B $(WIN_BUILD_DIR); \
	fi
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)

test-windows: windows build
	bash scripts/test-windows.sh $(WIN_BUILD_DIR) $(BUILD_DIR)

windows-zip: windows
	bash scripts/windows-zip.sh $(WIN_BUILD_DIR) $(WIN_ZIP)

clean:
	rm -rf $(BUILD_DIR) $(PKG_BUILD_DIR) build-asan build-tsan build-fuzz $(WIN_BUILD_DIR) $(WIN_ZIP) $(WIN_ZIP).sha256
