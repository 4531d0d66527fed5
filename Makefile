# The two entry points: `make run` shows the package on an emulated server, `make test` runs every test.
JOBS ?= $(shell nproc)

.PHONY: run test

run:
	cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_BENCH=OFF
	cmake --build build/run -j $(JOBS) --target hostsim
	build/run/tools/hostsim/hostsim demo

test:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNV_SANITIZE=ON -DNV_WERROR=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
