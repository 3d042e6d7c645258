"""A hostile or troubled bus against the built binary: readings far larger than any real one (over
mosquitto and over RabbitMQ), and a RabbitMQ broker that blocks its publishers (memory alarm)."""
import signal
import subprocess
import threading
import time

from conftest import MqttWatch, READING, Stack, scrape, value, wait_until

REFRESH_ENV = {"KESTO_REFRESH_EVERY_SECONDS": "1"}
STARTED = "项目[demo]的开始接收实时数据......"
TABLE_LIVE = "查询解析罐容数据:{Id:"
TOO_LARGE = "消息超过大小上限1048576字节，已丢弃："
# A reading without "fields", of 40 MiB.
HUGE = '{"id":"T01","pad":"' + "x" * (40 << 20) + '"}'


def start_converting(stack, service, config, port, refresh=True):
    """The service with the demo table live, and a watch of data/demo/T01 on `port`. Without
    `refresh` the configuration must set ActivateOnUpload (no refresh job runs during the test)."""
    stack.seed_tokens()
    svc = service(["-c", config], env=REFRESH_ENV if refresh else {})
    assert svc.wait_for(STARTED, timeout=90), svc.stderr()
    assert stack.upload("demo", "T01") == (200, {"status": "OK"})
    if refresh:
        assert svc.wait_for(TABLE_LIVE, timeout=30), svc.stderr()
    return svc, MqttWatch(port, "data/demo/T01")


def huge_readings_are_dropped(stack, svc, watch, variant, huge, count):
    """`count` copies of `huge` on data/demo/T01: each is dropped unhandled, one short record says
    so, the metrics count them, and a normal reading is still converted after them. A reading
    just under the limit reaches the handler, whose records carry a clipped copy of it."""
    received = lambda: value(scrape(stack.http_port), "kesto_readings_received_total", project="demo")
    before = received()
    log_before = svc.err_path.stat().st_size
    for _ in range(count):
        watch.publish("data/demo/T01", huge)
    near = '{"id":"T01","pad":"' + "y" * 1000000 + '"}'
    watch.publish("data/demo/T01", near)
    watch.publish("data/demo/T01", READING)
    assert watch.wait_converted(1, timeout=60), svc.stderr()[-3000:]
    dropped = lambda: value(scrape(stack.http_port), "kesto_bus_dropped_total", reason="too_large")
    assert wait_until(lambda: dropped() == count, 30), dropped()
    # The reading under the limit, the normal one and its conversion coming back: nothing else
    # reached the handler.
    assert wait_until(lambda: received() == before + 3, 30), (before, received())

    growth = svc.err_path.stat().st_size - log_before
    added = svc.stderr().encode()[log_before:].decode("utf-8", "replace")
    assert growth < 16 << 10, added[:5000]
    assert max(len(line) for line in added.splitlines()) < 4096
    records = [line for line in added.splitlines() if TOO_LARGE in line]
    # At most one record per 10 s, with the number dropped since the last one.
    assert len(records) == 1, records
    assert records[0].startswith('time=') and variant + TOO_LARGE in records[0], records
    assert "（自上次记录共丢弃1条）" in records[0], records
    assert "%d字节" % len(huge) in records[0], records
    # The handler's records of the reading under the limit: the debug record of its receipt and
    # the error record of its missing "fields", each with 1 KiB of it and its length.
    clipped = "… (%d bytes)" % len(near)
    assert [l for l in added.splitlines() if "的实时数据: " in l and clipped in l], added[:5000]
    assert [l for l in added.splitlines() if "fields错误:" in l and clipped in l], added[:5000]


def test_huge_readings_over_mqtt_are_dropped_and_counted(stack, service):
    svc, watch = start_converting(stack, service, stack.config(), stack.mosquitto.port)
    try:
        huge_readings_are_dropped(stack, svc, watch, "MQTT", HUGE, 3)
    finally:
        watch.close()
    svc.signal(signal.SIGTERM)
    assert svc.wait(timeout=60) == 0, svc.stderr()[-3000:]


def test_huge_readings_over_rabbitmq_are_dropped_and_counted(tmp_path, service):
    s = Stack(tmp_path, rabbit=True)
    try:
        # Readings reach RabbitMQ through its MQTT plugin (exchange "amq.topic").
        config = s.config(MQ__MQType="rabbit", RabbitMQ__QueueBytes=3 << 20)
        svc, watch = start_converting(s, service, config, s.rabbit.mqtt_port)
        try:
            huge_readings_are_dropped(s, svc, watch, "RabbitMQ", '{"id":"T01","pad":"' + "x" * (8 << 20) + '"}', 3)
            # RabbitMQ.QueueBytes is each subscription's bound (one project: one subscription);
            # nothing is held once the readings are handled.
            samples = scrape(s.http_port)
            assert value(samples, "kesto_handler_queue_byte_capacity") == 3 << 20, samples
            assert wait_until(lambda: value(scrape(s.http_port), "kesto_handler_queue_bytes") == 0, 30)
        finally:
            watch.close()
        svc.signal(signal.SIGTERM)
        assert svc.wait(timeout=60) == 0, svc.stderr()[-3000:]
    finally:
        s.stop()


def test_shutdown_against_a_broker_that_blocks_publishers(tmp_path, service):
    """Under a memory alarm the broker blocks the service's publication connection: conversions
    fail within their time limit instead of stalling the handlers, and SIGTERM still ends the
    service within HTTP.ShutdownTimeout plus the bus's documented drain."""
    s = Stack(tmp_path, rabbit=True)
    shutdown_timeout = 10
    try:
        # No refresh job during the shutdown: one that runs while the bus drains would reach the
        # store client, which the shutdown has closed before the bus.
        svc, watch = start_converting(s, service, s.config(MQ__MQType="rabbit", ActivateOnUpload=True),
                                      s.rabbit.mqtt_port, refresh=False)
        stop = threading.Event()

        def feed():
            # A burst that the service is still converting when the alarm is raised (the
            # broker blocks every publisher, so readings sent after it never arrive).
            for _ in range(30000):
                if stop.is_set():
                    return
                watch.client.publish("data/demo/T01", READING, qos=0)

        feeder = threading.Thread(target=feed, daemon=True)
        try:
            feeder.start()
            assert watch.wait_converted(3, timeout=30), svc.stderr()[-3000:]
            alarm = s.rabbit.command("rabbitmqctl", "-n", s.rabbit.node, "set_vm_memory_high_watermark", "0")
            assert subprocess.run(alarm, env=s.rabbit.full_env(), capture_output=True, timeout=60).returncode == 0
            # Publications fail (within 5 s each) rather than wait for the broker.
            assert svc.wait_for("发送消息队列错误:rabbitmq", timeout=60), svc.stderr()[-3000:]
            started = time.time()
            svc.signal(signal.SIGTERM)
            # HTTP.ShutdownTimeout, then the bus: drain 10 s + a publication in progress 5 s +
            # two close handshakes of 5 s; a little more for the process itself.
            assert svc.wait(timeout=shutdown_timeout + 30 + 10) == 0, svc.stderr()[-3000:]
            took = time.time() - started
            print("shutdown against a blocked broker took %.1f s" % took)
            assert took < shutdown_timeout + 30
        finally:
            stop.set()
            if feeder.is_alive():
                feeder.join(timeout=10)
            watch.close()
    finally:
        s.stop()
