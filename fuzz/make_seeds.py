#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the system's documented examples.

Run from the repository root: fuzz/make_seeds.py. Each seed is a small file named after what it
shows; libFuzzer's own finds are not checked in (they live in build/fuzz/corpus)."""

import os

ROOT = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(ROOT, target, "corpus")
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- notification_stream: two bytes that seed the read sizes, then the stream.

def frame(body, declared=None):
    size = declared if declared is not None else 28 + len(body)
    return b"DOOFTEN\0" + str(size).encode().ljust(20, b"\0") + body


def event(kind, rule=1, name=b"Motion Hall"):
    return frame(b"\nip=127.0.0.1\nunitname=VCA-SIM\ndatetime=2026-12-22 17:40:00\ndts=1766425200123456"
                 b"\ntype=" + kind + b"\ninfo=Motion detected in zone 1\nid=" + str(rule).encode()
                 + b"\nrulesname=" + name + b"\nrulesdts=1766425200123456")


md, vca, heartbeat = event(b"md"), event(b"vca", 2, b"Line Crossing"), event(b"heartbeat", 0, b"")
stream_seeds = {
    "realistic_md": md,
    "realistic_vca_and_heartbeat": vca + heartbeat,
    "two_and_ten_bytes_of_a_third": md + md + md[:10],
    "largest_4096": frame(b"\ntype=md\n" + b"x" * (4096 - 28 - 9)),
    "size_4097": frame(b"", 4097),
    "size_zero": frame(b"", 0),
    "size_negative": b"DOOFTEN\0" + b"-5".ljust(20, b"\0"),
    "size_no_digits": b"DOOFTEN\0" + b"abc".ljust(20, b"\0"),
    "size_blanks_and_sign": b"DOOFTEN\0" + b"  +37".ljust(20, b"\0") + b"\ntype=md\n",
    "size_below_header": frame(b"", 10) + md,
    "no_preamble_27_then_28": b"X" * 27 + b"Y",
    "keys_out_of_order": frame(b"\ntype=md\nip=1\n"),
    "type_with_cr_lf": frame(b"\nip=1\r\ntype=md\r\n"),
    "zero_inside_and_at_the_end": frame(b"\nip=1\0002\ntype=m\0d\n\0"),
    "preamble_in_the_middle": md[:40] + md,
}
for i, (name, stream) in enumerate(stream_seeds.items()):
    write("notification_stream", name, bytes([i * 37 % 256, i]) + stream)

# --- cgi_answers: answer bodies.
cgi_seeds = {
    "listenport": b"Event.Notify.tcp.listenport=8000\r\n",
    "value_without_cr": b"a=b",
    "value_with_equals": b"a=b=c\r\n",
    "empty_value": b"=\r\n",
    "no_equals": b"abc",
    "value_with_lf": b"a=yes\n",
    "rules": b"eventprofile.P0.name=Door\r\neventprofile.P0.description=Front\r\neventprofile.P0.enable=yes\r\n"
             b"eventprofile.P0.Notification.Tcp.enable=no\r\neventprofile.P1.enable=yes\r\n",
    "rules_bare_lf": b"x.P0.name=A\nx.P0.enable=yes\n",
    "rules_empty_line": b"x.P0.name=A\r\n\r\n",
    "rule_numbers": b"eventprofile.P12.name=Zone A\r\neventprofile.Px.name=A\r\neventprofile.P3=x\r\n"
                    b"eventprofile.P3.name\r\neventprofile.P4.name=\r\neventprofile.P-1.name=minus\r\n",
    "other_field_and_case": b"eventprofile.P4.colour=red\r\neventprofile.P5.enable=Yes\r\n",
    "group_not_found": b"#400 not found group parameter eventprofile\r\n",
    "acknowledgement": b"#200 OK\r\n",
}
for name, body in cgi_seeds.items():
    write("cgi_answers", name, body)

# --- http_answers: a line of commands, then the answers separated by "\n---\n".
# Commands: 1 readSupportedRules, 2 readSupportedRules2, n/s/t per-field readers, r readRules,
# e setTcpServerEnabled, q readTcpServerEnabled, p readTcpServerPort, h setHeartbeat, g plain GET.

def ok(body, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra + b"Content-Length: " \
        + str(len(body)).encode() + b"\r\n\r\n" + body


digest = (b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"camera\", qop=\"auth\", "
          b"nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
          b"Content-Length: 0\r\n\r\n")
basic = b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"camera\"\r\nContent-Length: 0\r\n\r\n"
rules = b"eventprofile.P1.name=Motion Hall\r\neventprofile.P1.enable=yes\r\n"
http_seeds = {
    "start_sequence": [b"2eh p", ok(b"eventprofile.P1.name=Motion Hall\r\n"), ok(b"eventprofile.P1.description=Hall\r\n"),
                       ok(b"eventprofile.P1.enable=yes\r\n"), ok(b"eventprofile.P1.Notification.Tcp.enable=no\r\n"),
                       ok(b"#200 OK\r\n"), ok(b"#200 OK\r\n"), ok(b"Event.Notify.tcp.listenport=8000\r\n")],
    "digest_login": [b"1", digest, ok(rules)],
    "basic_login": [b"p", basic, ok(b"Event.Notify.tcp.listenport=8000\r\n")],
    "status_404_and_500": [b"ns", b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n",
                           b"HTTP/1.1 500 Internal Server Error\r\n\r\n"],
    "group_not_found": [b"t", ok(b"#400 not found group parameter eventprofile\r\n")],
    "chunked": [b"q", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nx=ye\r\n1\r\ns\r\n0\r\n\r\n"],
    "http10_until_close": [b"g", b"HTTP/1.0 200 OK\r\n\r\nbody until the close"],
    "cut_short": [b"r", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\neventprofile.P1.name=A"],
    "interim_100": [b"h", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n#200"],
    # libcurl 7.88: a folded first header line after an answer with headers, on one easy handle.
    "folded_first_header_line": [b"gg", ok(b"#200", b"X-First: yes\r\n"),
                                 b"HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 4\r\n\r\n#200"],
    "no_answers_left": [b"2222"],
    # A login learnt by one request goes with the next at once: Digest with the next nonce
    # count, Basic as it is; a refused one is challenged again with a new nonce.
    "digest_at_once": [b"pp", digest, ok(b"Event.Notify.tcp.listenport=8000\r\n"),
                       ok(b"Event.Notify.tcp.listenport=8000\r\n")],
    "digest_at_once_refused": [b"pp", digest, ok(b"Event.Notify.tcp.listenport=8000\r\n"),
                               digest.replace(b"dcd98b71", b"0a1b2c3d"), ok(b"Event.Notify.tcp.listenport=8000\r\n")],
    "basic_at_once": [b"pp", basic, ok(b"Event.Notify.tcp.listenport=8000\r\n"),
                      ok(b"Event.Notify.tcp.listenport=8000\r\n")],
}
for name, parts in http_seeds.items():
    write("http_answers", name, parts[0] + b"\n" + b"\n---\n".join(parts[1:]))

# --- manifest: manifest texts.
builtin = open(os.path.join(ROOT, "..", "plugins", "metadata", "vca_metadata_plugin", "resources", "vca",
                            "manifest.json"), "rb").read()
event_type = '{"eventTypeId": "D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "eventName": {"value": "m", "localization": {}}, ' \
             '"flags": %s, "internalName": %s}'
manifest_seeds = {
    "builtin": builtin,
    "flags_number_one": '{"outputEventTypes": [%s]}' % (event_type % ("1", '"md"')),
    "flags_fraction": '{"outputEventTypes": [%s]}' % (event_type % ("2.9", '"md"')),
    "flags_too_large": '{"outputEventTypes": [%s]}' % (event_type % ("1e10", '"md"')),
    "flags_true_and_null": '{"outputEventTypes": [%s, %s]}' % (event_type % ("true", '"md"'), event_type % ("null", '"fd"')),
    "flags_names": '{"outputEventTypes": [%s]}' % (event_type % ('"stateDependent|hidden"', '"md"')),
    "internal_name_number": '{"outputEventTypes": [%s]}' % (event_type % ('"stateDependent"', "7")),
    "accepted_data_types_mixed": '{"driverId": "{e177ffa9-9db9-f975-e4c2-760ce7b279da}", "acceptedDataTypes": ["a", 1, "b"]}',
    "event_types_second_is_number": '{"outputEventTypes": [%s, 5, %s]}' % (event_type % ("1", '"md"'), event_type % ("1", '"fd"')),
    "event_types_object": '{"driverName": {"value": "x", "localization": {"de": "y"}}, "outputEventTypes": {"a": 1}}',
    "equal_identifiers": '{"outputEventTypes": [%s, %s]}' % (event_type % ("1", '"md"'), event_type % ("0", '"vca"')),
    "other_keys": '{"unknown": [1, {"x": null}], "outputEventTypes": [{"colour": "red", "internalName": "md"}]}',
    "not_json": "{\"driverId\": ",
    "not_an_object": "[1, 2, 3]",
    "empty": "",
    "uuid_forms": '{"driverId": "e177ffa99db9f975e4c2760ce7b279da", "outputEventTypes": [{"eventTypeId": "{D16B2CFB-4DCA-4081-ACB9-F4B454C6873F}", "groupId": "nope"}]}',
    # Qt 5.15 leaks the first value of a repeated key when it is a container.
    "repeated_key_with_container": '{"outputEventTypes": [{"internalName": "md"}], "outputEventTypes": []}',
}
for name, text in manifest_seeds.items():
    write("manifest", name, text)

# --- request_head: what a client sends the simulated camera's CGI.
get = b"GET /nvc-cgi/admin/param.fcgi?action=list&group=eventprofile.P*.name HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
request_seeds = {
    "plugin_request": get + b"Accept: */*\r\n\r\n",
    "digest_authorization": get + b"Authorization: Digest username=\"admin\", realm=\"camera\", nonce=\"abc\", "
                            b"uri=\"/nvc-cgi/admin/param.fcgi?action=list&group=eventprofile.P*.name\", "
                            b"response=\"0123456789abcdef0123456789abcdef\", qop=auth, nc=00000001, cnonce=\"x\"\r\n\r\n",
    "basic_authorization": get + b"authorization:   Basic YWRtaW46c2VjcmV0 \t\r\n\r\n",
    "http10_keep_alive": b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
    "connection_close": get + b"Connection: close\r\n\r\n",
    "two_requests": get + b"\r\n" + get + b"\r\n",
    "body_refused": b"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
    "chunked_refused": b"GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "bad_request_line": b"GET\r\n\r\n",
    "header_without_colon": get + b"no colon here\r\n\r\n",
    "incomplete": get + b"Accept: */*\r\n",
    "bare_line_feeds": b"GET / HTTP/1.1\nHost: x\n\n",
}
for name, data in request_seeds.items():
    write("request_head", name, data)
