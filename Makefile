# Top-level build. CMake builds the native launcher; the packer appends the
# application to a copy of it. Debian's interpreter is the one that gets packed.
PYTHON  ?= /usr/bin/python3
BUILD   ?= build
JOBS    ?= $(shell nproc)

.PHONY: all launcher test clean FORCE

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

clean:
	rm -rf $(BUILD) dist
