import pytest

import quenlor


@pytest.fixture
def small_vocab():
    return quenlor.Vocab.from_id_to_bytes({0: b"a", 1: b"ab", 2: b"", 5: b"\xff"})
