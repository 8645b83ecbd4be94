# Two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= page_list image_header decode start_json relax_pdf multipart

# make install puts the program, its desktop entry and its icons under PREFIX
# (the user's own ~/.local by default); make uninstall removes those files.
PREFIX ?= $(HOME)/.local
ICON_SIZES := 16 22 24 32 48 64 128 256
BIN_DIR = $(DESTDIR)$(PREFIX)/bin
LIB_DIR = $(DESTDIR)$(PREFIX)/lib/vellora
APPS_DIR = $(DESTDIR)$(PREFIX)/share/applications
ICON_DIR = $(DESTDIR)$(PREFIX)/share/icons/hicolor

# make windows cross-builds vellora.exe for 64-bit Windows into WIN_BUILD,
# with the libraries scripts/windows-deps.sh builds from Debian's source
# packages; make test-windows runs its tests under Wine. make
# windows-installer makes the per-user installer of windows/installer.nsi.
WIN_BUILD ?= build-win

# make deb packages the build for apt-get install, as
# DEB_DIR/vellora_VERSION_ARCH.deb (scripts/make-deb.sh).
DEB_DIR ?= $(BUILD)

.PHONY: all setup build run test fuzz clean install uninstall deb windows windows-installer \
  test-windows

all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vellora

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

windows:
	@scripts/setup.sh windows
	@scripts/windows-deps.sh
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)

windows-installer: windows
	@cmake --build $(WIN_BUILD) --target installer

# The unit tests cross-built for Windows, then the integration tests of the
# real program against vellora.exe and of its installer, all under Wine in a
# fresh prefix.
test-windows: windows windows-installer build
	@scripts/test-windows.sh $(BUILD) $(WIN_BUILD)

# Builds the libFuzzer targets of fuzz/ with clang and the sanitizers in a
# build of their own, then runs each for FUZZ_SECONDS from its seeds in
# fuzz/corpus/<target> (which stay as committed: what a run finds goes to
# $(FUZZ_BUILD)/corpus, crashes to $(FUZZ_BUILD)/artifacts).
fuzz:
	@scripts/setup.sh fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$${t}_fuzz $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t $$dict \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- ; \
	done

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(WIN_BUILD)

install: build
	install -Dm755 $(BUILD)/vellora $(BIN_DIR)/vellora
	install -Dm644 $(BUILD)/libvellora-window.so $(LIB_DIR)/libvellora-window.so
	install -d $(APPS_DIR)
	printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Vellora' \
	  'GenericName=PDF Converter' \
	  'Comment=Merge, split, compress and rotate PDFs and turn images into PDFs, offline' \
	  'Exec=$(PREFIX)/bin/vellora' 'Icon=vellora' 'Terminal=false' \
	  'Categories=Office;Graphics;' 'Keywords=PDF;merge;split;compress;rotate;convert;images;text;' \
	  'StartupWMClass=Vellora' \
	  > $(APPS_DIR)/vellora.desktop
	chmod 644 $(APPS_DIR)/vellora.desktop
	install -Dm644 ui/logo.svg $(ICON_DIR)/scalable/apps/vellora.svg
	for s in $(ICON_SIZES); do \
	  install -d $(ICON_DIR)/$${s}x$${s}/apps && \
	  rsvg-convert -w $$s -h $$s -o $(ICON_DIR)/$${s}x$${s}/apps/vellora.png ui/logo.svg || exit 1; \
	done

uninstall:
	rm -f $(BIN_DIR)/vellora $(LIB_DIR)/libvellora-window.so $(APPS_DIR)/vellora.desktop
	rm -f $(ICON_DIR)/scalable/apps/vellora.svg
	for s in $(ICON_SIZES); do rm -f $(ICON_DIR)/$${s}x$${s}/apps/vellora.png; done

deb: build
	@scripts/make-deb.sh $(BUILD) $(DEB_DIR)
