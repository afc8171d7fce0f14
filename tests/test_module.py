import drellum


def test_module_attributes():
    assert drellum.__doc__ == "Python Toxcore module"
