"""The capacity table check under hostile input: the built binary against real Redis, FerretDB,
mosquitto and the platform simulator. A few small gzip requests that inflate to 60 MiB forms of
short rows get the store's size limit as their answer, and the process stays up."""
import gzip
import threading

from conftest import post_form_gzip, short_rows_form_gzip, table_form

CHECK = "/kesto-server/tankCapacity/check"
UPLOAD = "/kesto-server/tankCapacity/upload"
TOO_LARGE = "capacity table too large: its document would exceed the store's limit of 16777216 bytes"


def start(stack, service):
    stack.seed_tokens()
    svc = service(["-c", stack.config()])
    assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stderr()
    return svc


def test_parallel_hostile_checks_get_the_limit_answer(stack, service):
    svc = start(stack, service)
    body = short_rows_form_gzip()
    assert len(body) < 200 << 10
    answers = [None] * 4

    def send(i):
        try:
            answers[i] = post_form_gzip(stack.http_port, CHECK, body)
        except Exception as e:  # noqa: BLE001 - reported below
            answers[i] = ("failed", repr(e))

    threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert answers == [(400, {"code": 400, "message": TOO_LARGE})] * 4, (answers, svc.stderr()[-3000:])
    assert svc.proc.poll() is None, svc.stderr()[-3000:]

    # The same body as an upload: refused with the upload's own text, nothing stored.
    status, answer = post_form_gzip(stack.http_port, UPLOAD, body)
    assert (status, answer) == (400, {"code": 400, "message": "插入新的数据到罐容表失败:" + TOO_LARGE + "！"})

    # Normal files still get the findings answer, rows in file order.
    small = gzip.compress(table_form("高度,容积\r\n123,5000\r\n\r\n124,5100\r\n".encode(), unit="cm"))
    status, answer = post_form_gzip(stack.http_port, CHECK, small)
    assert status == 200, answer
    assert list(answer) == ["tankNumber", "type", "rows", "heightMin", "heightMax", "volumeMin", "volumeMax",
                            "density", "userId", "userName", "uploadTime", "findings"]
    assert answer["rows"] == [[123, 5000, 0.85], [124, 5100, 0.85]]
    assert answer["findings"] == []
    assert svc.proc.poll() is None


def test_check_faults_in_a_spilled_file_name_their_record(stack, service):
    # A file past the form's memory budget is read from its temporary file in blocks: a bad row
    # far into it is reported with its record number, and a CSV fault after it takes precedence.
    svc = start(stack, service)
    rows = b"h,v\n" + b"1,2\n" * (9 << 20)  # 36 MiB
    status, answer = post_form_gzip(stack.http_port, CHECK, gzip.compress(table_form(rows + b"1,x\n")))
    assert (status, answer["message"]) == (400, "罐容表第%d行的体积[x]转化成小数失败:can't convert x to decimal！"
                                           % ((9 << 20) + 2)), answer
    status, answer = post_form_gzip(stack.http_port, CHECK, gzip.compress(table_form(rows + b"1,x\n1,2,3\n")))
    assert (status, answer["message"]) == (400, "csv解析传入的罐容表文件失败:record on line %d: wrong number of fields"
                                           % ((9 << 20) + 3)), answer
    assert svc.proc.poll() is None
