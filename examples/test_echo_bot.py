"""echo_bot.py's behaviour, tested with drellum's test kit (the pytest plugin drellum_testing,
installed with drellum): ``python -m pytest test_echo_bot.py`` beside echo_bot.py and botkit.py.
The plugin puts the test process into a private network namespace and starts a bootstrap node;
the fixtures make nodes on it."""
from __future__ import annotations

import argparse

import pytest

import botkit
from drellum import Tox
from drellum_testing import Node, NodeFactory, Options, Waiter
from echo_bot import EchoBot


def echo_bot(options: Options) -> EchoBot:
    """The bot as echo_bot.py makes it, without a profile file or avatars."""
    return EchoBot(botkit.Profile(None), options, argparse.Namespace(avatar=None, avatars=None))


@pytest.fixture
def bot(tox_node: NodeFactory) -> EchoBot:
    return tox_node(echo_bot, name="echo")


@pytest.fixture
def peer(bot: EchoBot, tox_node: NodeFactory, tox_wait: Waiter) -> tuple[Node, int]:
    """A node that asked the bot to be its friend, once both see each other online: the node and
    its number for the bot."""
    peer = tox_node(name="peer")
    friend = peer.friend_add(bot.self_get_address(), "hello bot")
    tox_wait(lambda: friend in peer.online, "the bot to accept the friend request", bot, peer)
    return peer, friend


def test_accepts_a_friend_request(bot: EchoBot, peer: tuple[Node, int]) -> None:
    node, _ = peer
    assert [bot.friend_get_public_key(f) for f in bot.self_get_friend_list()] == [node.self_get_address()[:64]]


def test_echoes_each_message_exactly(bot: EchoBot, peer: tuple[Node, int], tox_wait: Waiter) -> None:
    node, friend = peer
    # A client may send bytes that are not UTF-8: they reach the bot, and come back, as lone
    # surrogates (Python's surrogateescape), so the same bytes return.
    sent: list[tuple[int, str | bytes]] = [(Tox.MESSAGE_TYPE_NORMAL, "ping \u00e9"), (Tox.MESSAGE_TYPE_ACTION, "waves"),
                                           (Tox.MESSAGE_TYPE_NORMAL, b"\xff\xfe caf\xe9")]
    for kind, text in sent:
        node.friend_send_message(friend, kind, text)
    tox_wait(lambda: len(node.of("on_friend_message")) == len(sent), "the bot's echoes", bot, node)
    echoed = [(f, kind, text.encode("utf-8", "surrogateescape")) for f, kind, text in node.of("on_friend_message")]
    assert echoed == [(friend, kind, text if isinstance(text, bytes) else text.encode()) for kind, text in sent]
