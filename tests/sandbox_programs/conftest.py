from lite_support import bare_venv_python, lite, shared_lite  # noqa: F401  (fixtures)
