"""The report storage service: ``kestrivan server start``.

A web application (Starlette under uvicorn, an index in SQLite or PostgreSQL through SQLAlchemy,
archives on a filesystem) that answers the profiler's job registration and report upload, and
lets each access key list, download and delete its own jobs. Installed with the ``server`` extra;
a profiled process never imports it.
"""
