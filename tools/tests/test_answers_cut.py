"""Every cut of an answer fails: a valid answer's bytes (its body as it is,
chunked or gzip-compressed) cut at each point of its framing raise a
`RequestError`, never give a value; only the whole answer decodes.  The
server closes the connection where the answer is cut, as one that dies
does, so the framing is all the client has to go by."""

import gzip
import json
import re

import pytest

from command import orvane_mmd
from https_platform import Piece, bounded
from orvane_mmd import ConnectionFailed, RequestError, Requester, ResponseNotJSON

DOCUMENT = {"hydra:totalItems": 1, "hydra:member": [
    {"type": "alerts", "displayName": "Alerts", "attributes": []}]}
BODY = json.dumps(DOCUMENT).encode()
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/ld+json\r\nConnection: close\r\n"


def identity(body=BODY):
    return HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body


def chunked(body=BODY):
    parts = [body[:20], body[20:21], body[21:]]
    return HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
        b"%x\r\n%s\r\n" % (len(part), part) for part in parts) + b"0\r\n\r\n"


def gzipped(stream=None):
    stream = gzip.compress(BODY, mtime=0) if stream is None else stream
    return (HEAD + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(stream)
            + stream)


def framing_points(answer):
    """Where the framing changes: around each line break, each colon and
    space of the head, each chunk's size line, and the body's first, middle
    and last bytes."""
    head_end = answer.index(b"\r\n\r\n") + 4
    points = {0, 1, head_end - 1, head_end, head_end + 1, len(answer) - 1}
    for match in re.finditer(rb"\r\n|: | ", answer[:head_end]):
        points.update((match.start(), match.start() + 1, match.end()))
    for match in re.finditer(rb"\r\n[0-9a-f]+\r\n", answer[head_end - 2:]):
        start = head_end - 2 + match.start()
        points.update(range(start, start + len(match.group()) + 1))
    points.update((head_end + (len(answer) - head_end) // 2, len(answer) - 2))
    # Within each line of the head.
    for line in re.finditer(rb"[^\r\n]+", answer[:head_end]):
        points.add((line.start() + line.end()) // 2)
    return sorted(p for p in points if 0 <= p < len(answer))


def outcomes(raw_server, ca_file, answers, method="post", calls=None):
    """What the request function makes of each answer in turn."""
    server = raw_server(lambda n: [Piece(answers[n - 1])] if n <= len(answers) else [])
    request = Requester(ca_file=str(ca_file), timeout=30, environ={})
    found = []
    for _ in range(len(answers) if calls is None else calls):
        try:
            found.append(bounded(lambda: request(method, server.url()), 60))
        except RequestError as exc:
            found.append(exc)
    return found


@pytest.mark.parametrize("whole", [identity(), chunked(), gzipped()],
                         ids=["identity", "chunked", "gzip"])
def test_every_cut_of_an_answer_fails(raw_server, ca_file, whole):
    points = framing_points(whole)
    found = outcomes(raw_server, ca_file, [whole[:point] for point in points] + [whole])

    assert found[-1] == DOCUMENT
    returned = [(point, whole[:point][-30:], value)
                for point, value in zip(points, found) if not isinstance(value, RequestError)]
    assert returned == []


STREAM = gzip.compress(BODY, mtime=0)


@pytest.mark.parametrize("stream", [
    pytest.param(STREAM[:10], id="the header alone"),
    pytest.param(STREAM[:12], id="12 bytes"),
    pytest.param(STREAM[:-8], id="no trailer"),
    pytest.param(STREAM[:-4], id="the CRC-32 alone"),
    pytest.param(STREAM[:-1], id="the length cut"),
    pytest.param(STREAM + STREAM[:-8], id="a second member cut"),
])
def test_a_gzip_stream_cut_short_within_whole_framing(raw_server, ca_file, stream):
    """The framing is whole (its Content-Length is the cut stream's): the
    stream's end is checked as gzip.decompress checks it."""
    with pytest.raises(EOFError):
        gzip.decompress(stream)

    [found] = outcomes(raw_server, ca_file, [gzipped(stream)])

    assert isinstance(found, ResponseNotJSON), found
    assert str(found).endswith("answered 200 with a gzip-compressed body that cannot be "
                               "decoded: Compressed file ended before the end-of-stream marker "
                               "was reached")


def test_two_gzip_members_with_zeros_between_decode(raw_server, ca_file):
    half = len(BODY) // 2
    stream = gzip.compress(BODY[:half]) + b"\0\0" + gzip.compress(BODY[half:])

    assert outcomes(raw_server, ca_file, [gzipped(stream)]) == [DOCUMENT]


@pytest.mark.parametrize("cut", [
    b"HTTP/1.1 200 O",
    b"HTTP/1.1 200 OK\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Le",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r",
], ids=["in the status line", "after it", "in a header name", "after a header line",
        "in the last line break"])
def test_a_connection_closed_within_the_head(raw_server, ca_file, cut):
    [found] = outcomes(raw_server, ca_file, [cut])

    assert isinstance(found, ConnectionFailed)
    assert str(found).endswith(" failed: no complete HTTP/1.x answer: the connection closed "
                               "before its end")


def test_a_get_cut_in_its_head_is_tried_again(raw_server, ca_file):
    """A cut is a broken connection, which a GET tries again, as a reset."""
    whole = identity()
    [found] = outcomes(raw_server, ca_file, [whole[:40], whole], method="get", calls=1)

    assert found == DOCUMENT


BROKEN_CHUNKS = {
    "a negative chunk size": b"-3\r\n123\r\n0\r\n\r\n",
    "a chunk size that is not hex": b"zz\r\n123\r\n0\r\n\r\n",
    "a chunk longer than its size": b"2\r\n123\r\n0\r\n\r\n",
    "a negative size after a chunk": b"3\r\n123\r\n-1\r\n\r\n",
}


def broken(chunks):
    return HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + chunks


@pytest.mark.parametrize("chunks", list(BROKEN_CHUNKS.values()), ids=list(BROKEN_CHUNKS))
def test_broken_chunked_framing_fails(raw_server, ca_file, chunks):
    [found] = outcomes(raw_server, ca_file, [broken(chunks)])

    assert isinstance(found, ConnectionFailed), found


def test_the_command_fails_on_broken_framing(raw_server, ca_file, tmp_path):
    """A failed fetch, not a summary or a difference."""
    server = raw_server(lambda n: [Piece(broken(BROKEN_CHUNKS["a negative chunk size"]))])
    old = tmp_path / "old.json"
    old.write_bytes(BODY)
    host = ["--host", "127.0.0.1:%d" % server.port, "--prefix", "/api/3/", "--ca-file", ca_file]

    for args, status in [(host, 1), (["diff", old] + host, 2)]:
        found, out, err = orvane_mmd(tmp_path, *args)
        assert (found, out) == (status, ""), err
        assert err.endswith(" failed: the server broke off the answer: its framing is "
                            "malformed\n"), err
