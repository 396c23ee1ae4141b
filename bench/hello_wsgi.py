# hello_wsgi: the Python hello page that uWSGI serves in the FastCGI
# benchmark (bench/nginx_fastcgi.sh): the same fixed three-byte text answer
# as fcgi_app.c and floor_cgi.c.
BODY = b"ok\n"
HEADERS = [("Content-Type", "text/plain"), ("Content-Length", str(len(BODY)))]


def application(environ, start_response):
    start_response("200 OK", HEADERS)
    return [BODY]
