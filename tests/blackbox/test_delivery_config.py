"""Delivery settings that cannot work stop start-up: exit status 1, one error record that names the
setting, and no connection to the broker."""
import pytest

from conftest import run


@pytest.mark.parametrize(
    "mq,mqtt,record",
    [
        ({"Delivery": "exactly-once"}, {}, 'MQ.Delivery: unknown value "exactly-once" ("at-most-once" or "at-least-once")'),
        ({"Delivery": "At-Least-Once"}, {"ClientID": "kesto-1"}, 'MQ.Delivery: unknown value "At-Least-Once"'),
        ({"Delivery": "at-least-once"}, {}, 'MQTT.ClientID is required with MQ.Delivery "at-least-once"'),
        ({"Delivery": "at-least-once"}, {"ClientID": ""}, 'MQTT.ClientID is required with MQ.Delivery "at-least-once"'),
    ],
)
def test_delivery_setting_errors_stop_start_up(stack, mq, mqtt, record):
    stack.seed_tokens()
    conf = stack.config(MQ=dict({"MQType": "mqtt"}, **mq),
                        MQTT=dict({"Host": "127.0.0.1", "Port": stack.mosquitto.port}, **mqtt))
    r = run(["-c", conf], timeout=60)
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 1, err
    # The text record writes the message quoted, its quotes escaped.
    lines = [l for l in err.splitlines() if record.replace('"', '\\"') in l]
    assert len(lines) == 1 and "level=error" in lines[0] and "tag=__main__" in lines[0], err
    # Refused before the bus client dialled: the broker saw no client.
    assert "New client connected" not in stack.mosquitto.proc.log(), stack.mosquitto.proc.log()


def test_at_least_once_with_a_client_id_starts(stack, service):
    """The same settings with a client id: the service starts and holds a persistent session."""
    stack.seed_tokens()
    conf = stack.config(MQ={"MQType": "mqtt", "Delivery": "at-least-once"},
                        MQTT={"Host": "127.0.0.1", "Port": stack.mosquitto.port, "ClientID": "kesto-depot-1"})
    s = service(["-c", conf])
    assert s.wait_for("HTTP server is running at", 60), s.stderr()
    from conftest import wait_until
    log = stack.mosquitto.proc.log
    assert wait_until(lambda: "as kesto-depot-1 (p2, c0, k60)" in log(), 30), log()
    assert "as kesto-depot-1-pub (p2, c1, k60)" in log(), log()
