"""A generated file goes from alice to bob through the chunk handlers, with a progress bar."""
import hashlib
import os
import tempfile
from pathlib import Path

from rich.progress import BarColumn, DownloadColumn, Progress, TransferSpeedColumn

from drellum import Tox

SIZE = 4 << 20


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def run(demo) -> None:
    alice, bob = demo.alice, demo.bob
    with tempfile.TemporaryDirectory(prefix="drellum-demo-") as tmp:
        source, target = Path(tmp) / "holiday.bin", Path(tmp) / "received.bin"
        source.write_bytes(os.urandom(SIZE))
        demo.say(f"alice offers bob {source.name}, {SIZE >> 20} MB, sha256 {sha256(source)[:16]}...")

        with source.open("rb") as src, target.open("wb") as dst, Progress(
                "[progress.description]{task.description}", BarColumn(), DownloadColumn(),
                TransferSpeedColumn()) as progress:
            task = progress.add_task("alice -> bob", total=SIZE)
            done = []

            def send_chunk(friend, number, position, length):
                if length:
                    src.seek(position)
                    alice.file_send_chunk(friend, number, position, src.read(length))

            def offered(friend, number, kind, size, name):
                progress.console.print(f"bob is offered {name!r} ({size} bytes): accepting")
                bob.file_control(friend, number, Tox.FILE_CONTROL_RESUME)

            def received(friend, number, position, data):
                if data is None:
                    done.append(position)
                    return
                dst.seek(position)
                dst.write(data)
                progress.update(task, completed=position + len(data))

            alice.handlers["on_file_chunk_request"] = send_chunk
            bob.handlers["on_file_recv"] = offered
            bob.handlers["on_file_recv_chunk"] = received
            file_id = hashlib.sha256(source.name.encode()).hexdigest()[:32]
            number = alice.file_send(demo.alice_friend, Tox.FILE_KIND_DATA, SIZE, file_id, source.name)
            demo.wait(lambda: done, "the whole file", timeout=300)
        for node, name in ((alice, "on_file_chunk_request"), (bob, "on_file_recv"), (bob, "on_file_recv_chunk")):
            node.handlers.pop(name)
        # The chunks are on disk; the nodes need not keep their copies.
        for node in (alice, bob):
            node.events.clear()

        same = sha256(target) == sha256(source)
        demo.say(f"bob has {target.stat().st_size} bytes, sha256 {sha256(target)[:16]}...: "
                 f"{'identical' if same else 'DIFFERENT'} (transfer {number}, id {file_id})")
        if not same:
            raise SystemExit("the received file differs from the sent one")
