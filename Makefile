BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# End-to-end scripts at a time: one more than the cores, at most 4. They wait on timers
# much of the time (three at once on two cores leave a third of the CPU idle), but the
# desktop ones drive real windows and the daemons' timing is checked: more at once made
# them time out on a machine also compiling (CI's checking trees, which run niced).
E2E_JOBS ?= $(shell n=$$(nproc); [ $$n -ge 3 ] && echo 4 || echo $$((n + 1)))
# Further options of the build's configuration (CI: -DVQ_FUZZ_REPLAY=OFF).
CMAKE_ARGS ?=

.PHONY: deps configure build test demo screenshots bench fuzz clean format

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The unit and namespace tests one per core, then the end-to-end scripts side by side;
# the second runs even when the first fails.
# The real AI command-line tools at pinned versions (outside the repository); when they
# cannot be installed, the tests that drive them report skipped.
test: build
	bash scripts/install-ai-tools.sh || echo "ai-tools: not installed; the real-tool tests will be skipped"
	cd $(BUILD) || exit 1; status=0; \
	  ctest --output-on-failure -j $(JOBS) -LE e2e || status=1; \
	  ctest --output-on-failure -j $(E2E_JOBS) -L e2e || status=1; \
	  exit $$status

# The demo builds only the programs it runs.
DEMO_TARGETS = corvane_vudavir vqctl coord_dev_server corvane_cli mesh_core_serve corvane_headless \
	corvane_ui_gallery corvane_fake_ai Corvane corvane_screen_grab
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)
	bash scripts/demo_relay.sh $(BUILD)
	bash scripts/demo_ai.sh $(BUILD)
	bash scripts/demo_chat.sh $(BUILD)
	bash scripts/demo_composer.sh $(BUILD)
	bash scripts/demo_coop.sh $(BUILD)
	bash scripts/demo_periphery.sh $(BUILD)
	bash scripts/demo_guests.sh $(BUILD)
	QT_QPA_PLATFORM=offscreen $(BUILD)/devtools/ui_gallery/corvane_ui_gallery --palette light \
	  --out $(BUILD)/demo-home
	@echo "== the home page, rendered offscreen: $(BUILD)/demo-home/home-1280-en-light.png"
	@echo "== the demo room's panel and its sheets: $(BUILD)/demo-home/around-panel-host-en-light.png, around-sheet-host-en-light.png, around-invite-en-light.png"
	@echo "== A's My Cloud page and backup screen: $(BUILD)/demo-cloud/mycloud.png, backup.png"
	@echo "== the chat pane of a second device while the host's AI answers: $(BUILD)/demo-chat/chat-e2e-streaming.png"
	@echo "== the composer: a Korean message sent and answered, an upload approved: $(BUILD)/demo-composer/composer-demo-answered.png, composer-demo-upload.png"

# Every picture under docs/screenshots, rendered again from this build: the gallery
# offscreen in the three palettes, the unit tests' pages, and the real window under Xvfb
# from the desktop end-to-end scripts (root: they make network namespaces). Old pictures
# are replaced and those nothing renders any more removed (docs/screenshots/README.md).
screenshots: build
	bash scripts/screenshots.sh $(BUILD)

# Every benchmark, each against a peer measured in the same run (an engine run's stream
# reading against itself at ten times the size): the engine against bare
# libsodium and OpenSSL, the maintenance tick and the app's tick against their periods, our
# tunnel against plain veth and wireguard-go, our
# WebDAV share server and room host against nginx, a guest's writes into a member folder
# against an open share, the backup's scan against find and its
# uploads against
# curl (root: network namespaces).
bench: build
	$(BUILD)/bench/wg_crypto/bench_wg_crypto
	$(BUILD)/bench/maint_tick/bench_maint_tick
	$(BUILD)/bench/app_tick/bench_app_tick
	$(BUILD)/bench/room_tree/bench_room_tree
	$(BUILD)/bench/chat_scroll/bench_chat_scroll
	$(BUILD)/bench/engine_stream/bench_engine_stream
	$(BUILD)/bench/ai_proxy/bench_ai_proxy
	$(BUILD)/bench/resident_turns/bench_resident_turns
	bash bench/tunnel_throughput/run.sh $(BUILD)
	bash bench/exit_throughput/run.sh $(BUILD)
	bash bench/relay_throughput/run.sh $(BUILD)
	bash bench/webdav_throughput/run.sh $(BUILD)
	bash bench/webdav_requests/run.sh $(BUILD)
	bash bench/member_folder/run.sh $(BUILD)
	bash bench/backup_scan/run.sh $(BUILD)
	bash bench/backup_upload/run.sh $(BUILD)
	bash bench/room_host/run.sh $(BUILD)
	bash bench/room_upload/run.sh $(BUILD)

# libFuzzer targets, built with clang in a separate tree and run for FUZZ_SECONDS each.
fuzz:
	bash scripts/install-deps.sh
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVQ_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
