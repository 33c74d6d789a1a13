# Top-level build. CMake builds the native launcher; the packer appends the
# application to a copy of it. Debian's interpreter is the one that gets packed.
PYTHON  ?= /usr/bin/python3
BUILD   ?= build
JOBS    ?= $(shell nproc)

.PHONY: all launcher test run clean FORCE

all: launcher dist/configserver

launcher: $(BUILD)/launcher

$(BUILD)/launcher: FORCE
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYTHON=$(PYTHON) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

dist/configserver: $(BUILD)/launcher $(wildcard tools/*.py runtime/*.py app/*.py)
	@mkdir -p dist
	$(PYTHON) tools/pack.py app/configserver.py --launcher $(BUILD)/launcher --output $@

test: all
	cd $(BUILD) && ctest --output-on-failure -j 4

# Serve a small demo root on an unprivileged port (69 needs root).
DEMO_ROOT ?= demo-root
DEMO_PORT ?= 6969
run: all
	@mkdir -p $(DEMO_ROOT)/configs
	@test -e $(DEMO_ROOT)/firmware.bin || head -c 100000 /dev/urandom > $(DEMO_ROOT)/firmware.bin
	@test -e $(DEMO_ROOT)/configs/device.cfg || printf 'hostname=device1\nntp=pool.ntp.org\n' > $(DEMO_ROOT)/configs/device.cfg
	@echo "Serving $(DEMO_ROOT)/ on UDP port $(DEMO_PORT); try: tftp 127.0.0.1 $(DEMO_PORT) -c get firmware.bin"
	dist/configserver $(DEMO_ROOT) $(DEMO_PORT)

clean:
	rm -rf $(BUILD) dist $(DEMO_ROOT)
