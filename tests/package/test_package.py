"""The Debian package, as an operator gets it: built with CPack from this build, its fields and
files inspected, lintian run, then installed for real with apt-get (offline), the installed
program run as the package's account against real servers, upgraded over an edited
configuration and purged.

Installing needs root (or passwordless sudo); without either the test fails. The machine is
left as found: the package is purged, and the account is removed when this test made it (the
package itself keeps it on purge), also when a step fails half-way.
"""
import glob
import json
import os
import pwd
import grp
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.environ.get("KESTO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KESTO_BINARY_DIR", os.path.join(SOURCE, "build"))
BUILT_BIN = os.environ.get("KESTO_BIN", os.path.join(BUILD, "cmd", "kesto-server", "kesto-server"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "blackbox"))

from conftest import READING, MqttWatch, Service, Stack  # noqa: E402

PKG = "kesto-server"
USER = "kesto-server"
CONF = "/etc/kesto-server/kesto-server.yaml"
UNIT = "/lib/systemd/system/kesto-server.service"
LOGDIR = "/var/log/kesto-server"
WANTS = "/etc/systemd/system/multi-user.target.wants/kesto-server.service"

# Every path the package ships, and nothing else.
EXPECTED_FILES = {
    "/etc/", "/etc/kesto-server/", CONF,
    "/lib/", "/lib/systemd/", "/lib/systemd/system/", UNIT,
    "/usr/", "/usr/bin/", "/usr/bin/kesto-server",
    "/usr/share/", "/usr/share/doc/", "/usr/share/doc/kesto-server/",
    "/usr/share/doc/kesto-server/changelog.gz", "/usr/share/doc/kesto-server/copyright",
    "/usr/share/man/", "/usr/share/man/man1/", "/usr/share/man/man1/kesto-server.1.gz",
}

OUTPUT_DIR = os.path.join(BUILD, "test-output", "package")


# ---------------------------------------------------------------------------------------------
# Privileges and commands.

def _root_prefix():
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    pytest.fail("the package test installs kesto-server for real and needs root or passwordless "
                "sudo; run it as root (CI does) or give this account passwordless sudo")


def sh(argv, root=False, check=True, timeout=300, env=None, input=None):
    """Runs a command (as root when asked); its CompletedProcess with text output."""
    full = (_root_prefix() if root else []) + list(argv)
    r = subprocess.run(full, capture_output=True, text=True, timeout=timeout, env=env, input=input,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        pytest.fail("%s exited with %d:\n%s\n%s" % (" ".join(full), r.returncode, r.stdout, r.stderr))
    return r


def apt_env():
    e = dict(os.environ)
    e["DEBIAN_FRONTEND"] = "noninteractive"
    return e


def apt_get(*args):
    """apt-get offline: with no package sources at all, the dependencies can only come from
    what the machine has (scripts/install-deps.sh installed them); nothing is fetched, and
    apt's caches are not rewritten."""
    with tempfile.TemporaryDirectory(prefix="kesto-apt-") as d:
        open(os.path.join(d, "sources.list"), "w").close()
        os.mkdir(os.path.join(d, "sources.list.d"))
        return sh(["apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300",
                   "-o", "Dir::Etc::SourceList=" + os.path.join(d, "sources.list"),
                   "-o", "Dir::Etc::SourceParts=" + os.path.join(d, "sources.list.d"),
                   "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="] + list(args),
                  root=True, env=apt_env())


def package_state():
    r = sh(["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", PKG], check=False)
    return r.stdout.strip() if r.returncode == 0 else ""


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def built_version():
    out = subprocess.run([BUILT_BIN, "--version"], capture_output=True, text=True, timeout=30).stdout
    m = re.search(r"version v?(\S+)", out)
    assert m, out
    return m.group(1)


# ---------------------------------------------------------------------------------------------
# The package, built once for the module with this build's CPack configuration (what the
# "package" target runs), into a folder of its own.

@pytest.fixture(scope="module")
def privileges():
    """Checked before anything is built: installing needs root or passwordless sudo."""
    return _root_prefix()


@pytest.fixture(scope="module")
def workdir():
    d = tempfile.mkdtemp(prefix="kesto-package-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def deb(workdir):
    config = os.path.join(BUILD, "CPackConfig.cmake")
    assert os.path.exists(config), "no CPackConfig.cmake in %s: configure the build first" % BUILD
    assert os.path.exists(BUILT_BIN), "build kesto-server first (%s)" % BUILT_BIN
    out = os.path.join(workdir, "cpack")
    sh(["cpack", "--config", config, "-B", out], timeout=600)
    found = glob.glob(os.path.join(out, "kesto-server_*.deb"))
    assert len(found) == 1, os.listdir(out)
    return found[0]


def library_package(path):
    """The Debian package that ships a library file (by its link name or its real path)."""
    real = os.path.realpath(path)
    for candidate in (path, real, re.sub(r"^/usr/lib/", "/lib/", real), re.sub(r"^/lib/", "/usr/lib/", path)):
        r = sh(["dpkg", "-S", candidate], check=False)
        if r.returncode == 0:
            return r.stdout.split(":")[0]
    pytest.fail("no package owns %s" % path)


def deb_field(path, name):
    return sh(["dpkg-deb", "-f", path, name]).stdout.strip()


# ---------------------------------------------------------------------------------------------

def test_fields_and_files(deb):
    version = built_version()
    arch = sh(["dpkg", "--print-architecture"]).stdout.strip()
    assert os.path.basename(deb) == "kesto-server_%s_%s.deb" % (version, arch)
    assert deb_field(deb, "Package") == PKG
    assert deb_field(deb, "Version") == version
    assert deb_field(deb, "Architecture") == arch
    assert deb_field(deb, "Maintainer")
    assert deb_field(deb, "Description")

    # Depends: adduser (postinst) and exactly the packages that own the libraries the program
    # names (DT_NEEDED), as the dynamic loader resolves them here.
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", sh(["readelf", "-d", BUILT_BIN]).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", sh(["ldd", BUILT_BIN]).stdout, re.M))
    needed = {library_package(resolved[s]) for s in sonames}
    depends = {d.strip().split()[0] for d in deb_field(deb, "Depends").split(",")}
    assert depends == needed | {"adduser"}, (depends, needed)

    listing = sh(["dpkg-deb", "--contents", deb]).stdout.splitlines()
    paths = {line.split()[-1].lstrip(".") for line in listing}
    assert paths == EXPECTED_FILES
    modes = {line.split()[-1].lstrip("."): (line.split()[0], line.split()[1]) for line in listing}
    assert modes["/usr/bin/kesto-server"] == ("-rwxr-xr-x", "root/root")
    assert all(owner == "root/root" for _, owner in modes.values())

    control = os.path.join(os.path.dirname(deb), "control")
    sh(["dpkg-deb", "--control", deb, control])
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == [CONF]
    for script in ("postinst", "prerm", "postrm"):
        assert os.stat(os.path.join(control, script)).st_mode & 0o777 == 0o755, script


def readme_section():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("## Installing the Debian package")
    end = text.index("\n## ", start + 3)
    return text[start:end]


def test_lintian(deb):
    r = sh(["lintian", "--no-tag-display-limit", deb], check=False, timeout=600)
    lines = r.stdout.splitlines()
    errors = [l for l in lines if l.startswith("E: ")]
    assert not errors and r.returncode == 0, r.stdout + r.stderr
    # Every warning kept is named, with its reason, in the README's section on the package.
    kept = set(re.findall(r"`([a-z0-9][a-z0-9+.-]+)`", readme_section()))
    warnings = {l.split(": ")[2].split()[0] for l in lines if l.startswith("W: ")}
    assert warnings <= kept, "lintian warnings not listed in the README: %s" % (warnings - kept)


class Machine:
    """What the test changed on the machine, undone by restore() whatever happened."""

    def __init__(self):
        state = package_state()
        if state:
            pytest.fail("kesto-server is already on this machine (%s); the package test installs "
                        "and purges it, so remove it first: apt-get purge kesto-server" % state)
        self.user_before = user_exists(USER)
        self.group_before = group_exists(USER)

    def restore(self):
        problems = []
        if package_state():
            r = sh(["dpkg", "--purge", "--force-all", PKG], root=True, check=False)
            if r.returncode != 0:
                problems.append(r.stderr)
        if not self.user_before and user_exists(USER):
            sh(["deluser", "--system", "--quiet", USER], root=True, check=False)
        if not self.group_before and group_exists(USER):
            sh(["delgroup", "--system", "--quiet", USER], root=True, check=False)
        if user_exists(USER) != self.user_before or group_exists(USER) != self.group_before:
            problems.append("the account or group %s could not be restored" % USER)
        return problems


def as_service_user(argv):
    return ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups", "--inh-caps=-all"] + argv


def aes_value(key, plain):
    """AES(...) of `plain` under `key` (CBC, IV = the key's first 16 bytes), made with openssl."""
    r = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.encode().hex(), "-iv", key[:16].encode().hex(),
                        "-base64", "-A"], input=plain.encode(), capture_output=True, check=True)
    return "AES(%s)" % r.stdout.decode().strip()


def check_installed(version):
    assert package_state().startswith("ii ") and package_state().endswith(version), package_state()
    u = pwd.getpwnam(USER)
    assert u.pw_uid < 1000 and u.pw_shell in ("/usr/sbin/nologin", "/bin/false"), u
    assert u.pw_dir == "/nonexistent" and not os.path.exists("/nonexistent")
    g = grp.getgrnam(USER)
    assert u.pw_gid == g.gr_gid

    st = os.stat("/usr/bin/kesto-server")
    assert stat.S_IMODE(st.st_mode) == 0o755 and st.st_uid == 0
    assert sh(["/usr/bin/kesto-server", "--version"]).stdout.strip() == "kesto-server version v" + version.split("+")[0]
    # The configuration holds passwords: root and the service's group only.
    st = os.stat(CONF)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, 0, g.gr_gid)
    assert sh(as_service_user(["cat", CONF]), root=True, check=False).returncode == 0
    assert sh(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "cat", CONF],
              root=True, check=False).returncode != 0
    conffiles = sh(["dpkg-query", "-W", "-f=${Conffiles}", PKG]).stdout.split()
    assert CONF in conffiles
    st = os.stat(LOGDIR)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o2750, u.pw_uid, grp.getgrnam("adm").gr_gid)
    # Enabled for boot, although systemd is not running here (deb-systemd-helper).
    assert os.readlink(WANTS) == UNIT


def check_config_has_every_key():
    """The packaged configuration names every key of the configuration record: the installed
    program prints its whole record (PrintConfig through the environment) and stops at once
    (Redis on a closed port)."""
    import yaml
    env = {"PATH": "/usr/bin:/bin", "PRINTCONFIG": "true", "REDIS.ADDRS": "127.0.0.1:1", "MONGOC_DISABLE_SHM": "1"}
    r = sh(as_service_user(["env", "-i"] + ["%s=%s" % kv for kv in env.items()]
                           + ["/usr/bin/kesto-server", "-c", CONF]), root=True, check=False, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    printed, _ = json.JSONDecoder().raw_decode(r.stdout)

    def keys(tree, prefix=""):
        out = set()
        for k, v in tree.items():
            path = (prefix + "." + k).lower().lstrip(".")
            out.add(path)
            if isinstance(v, dict):
                out |= keys(v, path)
        return out

    packaged = keys(yaml.safe_load(sh(["cat", CONF], root=True).stdout))
    assert keys(printed) - packaged == set(), "keys missing from the packaged configuration"


def convert_end_to_end(stack, workdir):
    """The installed program, as the package's account, with the installed configuration and
    environment overrides for the test servers: an upload, then a live reading converted."""
    key = "0123456789abcdef0123456789ABCDEF"
    # As systemd hands over the key (LoadCredential=): a file of the service's account, 0400,
    # in a folder only it can enter.
    cred = os.path.join(workdir, "credentials")
    os.makedirs(cred)
    with open(os.path.join(cred, "kesto-server.aes-key"), "w") as f:
        f.write(key + "\n")
    sh(["chown", "-R", USER + ":" + USER, cred], root=True)
    sh(["chmod", "0500", cred], root=True)
    sh(["chmod", "0400", os.path.join(cred, "kesto-server.aes-key")], root=True)
    os.chmod(workdir, 0o711)

    stack.seed_tokens()
    overrides = {
        "HTTP.PORT": str(stack.http_port), "LOG.LEVEL": "5", "SWAGGER": "true", "PRINTCONFIG": "true",
        "REDIS.ADDRS": "127.0.0.1:%d" % stack.redis.port, "MQTT.PORT": str(stack.mosquitto.port),
        "MONGO.ADDR": stack.mongo.uri + "?serverSelectionTimeoutMS=3000",
        "API.HOST": stack.sim.host,
        # An encrypted value: start-up reads the key from the credential file.
        "MQ.TOPICPREFIX": aes_value(key, "decoded-with-the-key-file"),
    }
    env = {"PATH": "/usr/bin:/bin", "MONGOC_DISABLE_SHM": "1", "KESTO_REFRESH_EVERY_SECONDS": "1",
           "KESTO_AES_KEY_FILE": os.path.join(cred, "kesto-server.aes-key")}
    env.update(overrides)
    args = (_root_prefix() + as_service_user(["env", "-i"] + ["%s=%s" % kv for kv in env.items()])
            + ["/usr/bin/kesto-server", "-c", CONF])
    from pathlib import Path
    svc = Service(Path(workdir), args[1:], binary=args[0], name="installed")
    try:
        assert svc.wait_for("项目[demo]的开始接收实时数据......", timeout=90), svc.stdout() + svc.stderr()
        assert '"TopicPrefix": "decoded-with-the-key-file"' in svc.stdout()
        status, body = stack.upload("demo", "T01")
        assert (status, body) == (200, {"status": "OK"}), svc.stdout()
        assert svc.wait_for("查询解析罐容数据:{Id:", timeout=30), svc.stdout()
        watch = MqttWatch(stack.mosquitto.port, "data/demo/T01")
        try:
            watch.publish("data/demo/T01", READING)
            got = watch.wait_converted(1, timeout=30)
            assert got, svc.stdout()
            assert got[0]["fields"] == {"TJ": 5050, "zhiliang": 4292.5}
        finally:
            watch.close()
        # Both pages are served by the program alone.
        import requests
        base = "http://127.0.0.1:%d/kesto-server" % stack.http_port
        for path, marker in (("/ui/", "<html"), ("/swagger/index.html", "swagger")):
            r = requests.get(base + path, timeout=10)
            assert r.status_code == 200 and marker in r.text.lower(), (path, r.status_code)
        # The process runs as the package's account.
        if not _root_prefix():
            assert pwd.getpwuid(os.stat("/proc/%d" % svc.proc.pid).st_uid).pw_name == USER
        svc.signal(signal.SIGTERM)
        assert svc.wait(timeout=60) == 0, svc.stdout() + svc.stderr()
        assert "服务退出" in svc.stdout()
    finally:
        svc.stop()


def rebuilt_package(deb, workdir, version):
    """The same package rebuilt with a higher version and a changed configuration file."""
    tree = os.path.join(workdir, "rebuilt")
    sh(["dpkg-deb", "--raw-extract", deb, tree])
    conf = tree + CONF
    with open(conf) as f:
        text = f.read()
    assert "  Port: 8080\n" in text
    with open(conf, "w") as f:
        f.write(text.replace("  Port: 8080\n", "  Port: 8090\n") + "# changed by the new version\n")
    with open(os.path.join(tree, "DEBIAN", "control")) as f:
        control = f.read()
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + version, control))
    md5 = subprocess.run(["md5sum", CONF.lstrip("/")], cwd=tree, capture_output=True, text=True, check=True).stdout
    path = os.path.join(tree, "DEBIAN", "md5sums")
    with open(path) as f:
        lines = [l for l in f if not l.rstrip().endswith(CONF.lstrip("/"))]
    with open(path, "w") as f:
        f.writelines(lines + [md5])
    out = os.path.join(workdir, "kesto-server_%s.deb" % version)
    sh(["dpkg-deb", "--root-owner-group", "--build", tree, out])
    return out


def test_install_run_upgrade_purge(privileges, deb, workdir, capsys):
    version = deb_field(deb, "Version")
    machine = Machine()
    stack = None
    try:
        # Install, offline, as an operator would from a local mirror.
        apt_get("install", os.path.abspath(deb))
        check_installed(version)

        # The unit as installed: systemd accepts it, and its exposure is reported.
        r = sh(["systemd-analyze", "verify", UNIT], check=False)
        assert r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr
        r = sh(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT])
        score = re.search(r"Overall exposure level for kesto-server.service: ([0-9.]+) (\w+)", r.stdout)
        assert score, r.stdout
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        with open(os.path.join(OUTPUT_DIR, "systemd-analyze-security.txt"), "w") as f:
            f.write(r.stdout)
        with capsys.disabled():
            print("\nsystemd-analyze security kesto-server.service: %s %s" % (score.group(1), score.group(2)))
        assert float(score.group(1)) <= 2.0 and score.group(2) == "OK", r.stdout

        check_config_has_every_key()

        stack = Stack(workdir)
        convert_end_to_end(stack, workdir)
        stack.stop()
        stack = None

        # The operator edits the configuration; an upgrade whose own file changed keeps the edit
        # (the new file is set beside it as .dpkg-dist).
        sh(["sed", "-i", "s/^  Level: [0-9] /  Level: 5 /", CONF], root=True)
        sh(["sh", "-c", "echo '# edited by the operator' >> " + CONF], root=True)
        edited = sh(["cat", CONF], root=True).stdout
        assert "\n  Level: 5 " in edited
        new_version = version + "+pkgtest1"
        apt_get("-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                "install", rebuilt_package(deb, workdir, new_version))
        check_installed(new_version)
        assert sh(["cat", CONF], root=True).stdout == edited
        assert "# changed by the new version" in sh(["cat", CONF + ".dpkg-dist"], root=True).stdout

        # Remove: the program and the unit go; the configuration (as edited), the log folder
        # and the account stay.
        apt_get("remove", PKG)
        assert package_state().startswith("rc "), package_state()
        assert not os.path.lexists("/usr/bin/kesto-server") and not os.path.lexists(UNIT)
        assert sh(["cat", CONF], root=True).stdout == edited
        assert os.path.isdir(LOGDIR) and user_exists(USER)

        # Purge: every file of the package goes, with the log folder, the enablement and the
        # permission override; the account stays (files elsewhere may still belong to it).
        apt_get("purge", PKG)
        assert package_state() == ""
        for path in sorted(EXPECTED_FILES - {"/etc/", "/lib/", "/lib/systemd/", "/lib/systemd/system/", "/usr/",
                                             "/usr/bin/", "/usr/share/", "/usr/share/doc/", "/usr/share/man/",
                                             "/usr/share/man/man1/"}) + [LOGDIR, WANTS]:
            assert not os.path.lexists(path.rstrip("/")), path
        assert not glob.glob("/var/lib/systemd/deb-systemd-helper-enabled/**/kesto-server*", recursive=True)
        assert not glob.glob("/etc/systemd/system/**/kesto-server*", recursive=True)
        assert CONF not in sh(["dpkg-statoverride", "--list"], root=True).stdout
        assert user_exists(USER)
    finally:
        if stack is not None:
            stack.stop()
        problems = machine.restore()
    assert not problems, problems
